"""The console page's dialer profiles in a real browser (headless chromium).

Usage: console_dialer_page.py URL
The engine behind the console has the profiles "Provider" (which the
simulated dial-up line answers) and "Backup" (AutoConnect 0). Logs in, finds
both in the dialer table, dials Provider from its row and sees it on line,
hangs it up and sees it disconnected, all pushed by the event stream; a user
without the dialer right sees no profiles. Exit 77 when chromium or its
driver is missing.
"""
import sys
import time

from chromium import Browser, By, EC


# The table is drawn anew at every state the stream pushes: rows are read
# and clicked by one script each, never through element handles that the
# next drawing makes stale.
def cells(driver, profile):
    return driver.execute_script(
        "const row = [...document.querySelectorAll('#dialer-profiles tbody tr')]"
        ".find(r => r.dataset.profile === arguments[0]);"
        "return row ? [...row.cells].map(c => c.textContent) : null;", profile)


def click(driver, profile, label):
    driver.execute_script(
        "const row = [...document.querySelectorAll('#dialer-profiles tbody tr')]"
        ".find(r => r.dataset.profile === arguments[0]);"
        "const button = row && [...row.querySelectorAll('button')].find(b => b.textContent === arguments[1]);"
        "if (button) button.click();", profile, label)


def main():
    url = sys.argv[1]
    browser = Browser()
    driver, wait = browser.driver, browser.wait
    try:
        driver.get(url)
        wait.until(EC.visibility_of_element_located((By.ID, "login-form")))
        browser.log_in("Administrator", "secret")
        wait.until(EC.visibility_of_element_located((By.ID, "dialer-profiles")))
        # Profile, phonebook entry, account, on demand, state, status, actions.
        wait.until(lambda d: cells(d, "Provider") and cells(d, "Backup"))
        assert cells(driver, "Provider")[1:4] == ["Provider", "alice", "yes"], cells(driver, "Provider")
        assert cells(driver, "Backup")[3] == "no (disabled)", cells(driver, "Backup")

        click(driver, "Provider", "Dial")
        wait.until(lambda d: (cells(d, "Provider") or [])[4:6] == ["on line", "On line to Provider"])
        # A hang-up asked while the dial sequence still ends is ignored (the
        # engine says so): asked again until the line is down.
        end = time.time() + 30
        while time.time() < end and cells(driver, "Provider")[5] != "Disconnected from Provider":
            click(driver, "Provider", "Hang up")
            time.sleep(1)
        assert cells(driver, "Provider")[4:6] == ["off line", "Disconnected from Provider"], cells(driver, "Provider")

        browser.log_out()
        browser.log_in("Bob", "bob")
        wait.until(lambda d: not d.find_elements(By.CSS_SELECTOR, "#dialer-profiles tbody tr"))
        assert not driver.find_element(By.ID, "dialer-view").is_displayed()
        print("browser: dialer profiles listed, dialled and hung up from their rows; hidden from Bob")
        return 0
    finally:
        browser.quit()


if __name__ == "__main__":
    sys.exit(main())
