"""The console page in a real browser (headless chromium driven by selenium).

Usage: console_page.py URL TELNET_PORT HOSTILE_TEXT
Logs in (a wrong password first), waits for a Telnet session it opened to
appear in the live table without a reload, checks that an engine text with
markup is shown as text, terminates the session from the page and sees the
Telnet client disconnected. Exit 77 when chromium or its driver is missing.
"""
import os
import shutil
import socket
import sys
import tempfile
import time

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as EC
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    sys.exit(77)

CHROMIUM = "/usr/bin/chromium"
DRIVER = "/usr/bin/chromedriver"


def main():
    url, telnet_port, hostile = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if not (os.access(CHROMIUM, os.X_OK) and os.access(DRIVER, os.X_OK)):
        return 77
    profile = tempfile.mkdtemp(prefix="pxchromium")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service(DRIVER), options=options)
    telnet = None
    try:
        wait = WebDriverWait(driver, 10)
        driver.get(url)
        wait.until(EC.visibility_of_element_located((By.ID, "login-form")))

        driver.find_element(By.ID, "login-user").send_keys("Administrator")
        driver.find_element(By.ID, "login-password").send_keys("wrong")
        driver.find_element(By.CSS_SELECTOR, "#login-form button").click()
        wait.until(lambda d: "refused" in d.find_element(By.ID, "status").text.lower())
        assert not driver.find_element(By.ID, "main-view").is_displayed()

        password = driver.find_element(By.ID, "login-password")
        password.clear()
        password.send_keys("secret")
        driver.find_element(By.CSS_SELECTOR, "#login-form button").click()
        wait.until(EC.visibility_of_element_located((By.ID, "main-view")))

        # The hostile description is in a cell as text, and made no element.
        wait.until(lambda d: any(hostile in td.text for td in d.find_elements(By.CSS_SELECTOR, "#live td.description")))
        assert not driver.find_elements(By.CSS_SELECTOR, "#live script, #live img"), "markup was interpreted"

        telnet = socket.create_connection(("127.0.0.1", telnet_port), timeout=5)
        telnet.recv(4096)  # the host prompt
        row = WebDriverWait(driver, 2, poll_frequency=0.1).until(
            lambda d: next((r for r in d.find_elements(By.CSS_SELECTOR, "#live tr.session")
                            if r.find_element(By.CSS_SELECTOR, "td.description").text.startswith("Telnet:")), None))
        row.find_element(By.XPATH, ".//button[text()='Terminate']").click()
        telnet.settimeout(5)
        closed = False
        end = time.time() + 5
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
        driver.find_element(By.ID, "logout").click()
        wait.until(EC.visibility_of_element_located((By.ID, "login-form")))
        user = driver.find_element(By.ID, "login-user")
        user.clear()
        user.send_keys("Bob")
        password = driver.find_element(By.ID, "login-password")
        password.clear()
        password.send_keys("bob")
        driver.find_element(By.CSS_SELECTOR, "#login-form button").click()
        wait.until(EC.visibility_of_element_located((By.ID, "main-view")))
        wait.until(lambda d: d.find_element(By.ID, "user-name").text == "Bob")
        time.sleep(0.5)
        labels = [b.text for b in driver.find_elements(By.CSS_SELECTOR, "#live button, #service-states button")]
        assert "Terminate" not in labels and "Terminate all" not in labels and "Stop" not in labels, labels
        print("browser: login, live row, escaping, terminate and a user's narrower view all seen")
        return 0
    finally:
        if telnet:
            telnet.close()
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
