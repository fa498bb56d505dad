"""The console page in a real browser (headless chromium driven by selenium).

Usage: console_page.py URL TELNET_PORT HOSTILE_TEXT
Logs in (a wrong password first), waits for a Telnet session it opened to
appear in the live table without a reload, checks that an engine text with
markup is shown as text, sends a request to its own machine and sees it in
the scroll, terminates the session from the page and sees the Telnet client
disconnected. Exit 77 when chromium or its driver is missing.
"""
import socket
import sys
import time

from chromium import Browser, By, EC, WebDriverWait


def main():
    url, telnet_port, hostile = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    browser = Browser()
    driver, wait = browser.driver, browser.wait
    telnet = None
    try:
        driver.get(url)
        wait.until(EC.visibility_of_element_located((By.ID, "login-form")))

        browser.submit_login("Administrator", "wrong")
        wait.until(lambda d: "refused" in d.find_element(By.ID, "status").text.lower())
        assert not driver.find_element(By.ID, "main-view").is_displayed()

        browser.log_in("Administrator", "secret")

        # The hostile description is in a cell as text, and made no element.
        wait.until(lambda d: any(hostile in td.text for td in d.find_elements(By.CSS_SELECTOR, "#live td.description")))
        assert not driver.find_elements(By.CSS_SELECTOR, "#live script, #live img"), "markup was interpreted"

        # A request to the console's own machine comes back to the page's scroll.
        # (Found and clicked by one script: the table is drawn anew at every pushed state.)
        wait.until(lambda d: d.execute_script(
            "const row = [...document.querySelectorAll('#live tr.machine')].find(r => r.dataset.machine === '127.0.0.1');"
            "const b = row && [...row.querySelectorAll('button')].find(b => b.textContent === 'Request');"
            "if (b) b.click(); return !!b;"))
        wait.until(lambda d: any("request Administrator@127.0.0.1" in li.text
                                 for li in d.find_elements(By.CSS_SELECTOR, "#scroll li")))

        telnet = socket.create_connection(("127.0.0.1", telnet_port), timeout=30)
        telnet.recv(4096)  # the host prompt
        # Pushed by the event stream (the page never reloads or polls);
        # 2 s was too short for a loaded machine.
        row = WebDriverWait(driver, 15, poll_frequency=0.1).until(
            lambda d: next((r for r in d.find_elements(By.CSS_SELECTOR, "#live tr.session")
                            if r.find_element(By.CSS_SELECTOR, "td.description").text.startswith("Telnet:")), None))
        row.find_element(By.XPATH, ".//button[text()='Terminate']").click()
        telnet.settimeout(30)
        closed = False
        end = time.time() + 30
        while time.time() < end:
            try:
                if telnet.recv(4096) == b"":
                    closed = True
                    break
            except socket.timeout:
                break
            except ConnectionResetError:
                closed = True
                break
        assert closed, "the Telnet client was not disconnected"
        # Its bytes reach the traffic plot and the table of ended sessions.
        wait.until(lambda d: d.execute_script(
            "const c = Chart.getChart('chart-service');"
            "return !!c && c.data.datasets.some(s => s.label === 'Telnet' && s.data.some(v => v > 0));"))
        wait.until(lambda d: any(td.text == "Telnet" for td in d.find_elements(By.CSS_SELECTOR, "#ended td")))
        # A user without the control right sees no terminate button.
        browser.log_out()
        browser.log_in("Bob", "bob")
        time.sleep(0.5)
        labels = [b.text for b in driver.find_elements(By.CSS_SELECTOR, "#live button, #service-states button")]
        assert "Terminate" not in labels and "Terminate all" not in labels and "Stop" not in labels, labels
        print("browser: login, live row, escaping, terminate and a user's narrower view all seen")
        return 0
    finally:
        if telnet:
            telnet.close()
        browser.quit()


if __name__ == "__main__":
    sys.exit(main())
