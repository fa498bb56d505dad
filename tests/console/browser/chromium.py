"""Headless chromium for the console's page tests: the driver and the login form.

start() raises SystemExit(77) when selenium, chromium or its driver is missing.
"""
import os
import shutil
import sys
import tempfile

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


class Browser:
    def __init__(self):
        if not (os.access(CHROMIUM, os.X_OK) and os.access(DRIVER, os.X_OK)):
            sys.exit(77)
        self.profile = tempfile.mkdtemp(prefix="pxchromium")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--user-data-dir=" + self.profile):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        self.driver = webdriver.Chrome(service=Service(DRIVER), options=options)
        # Deadlines on conditions only; a loaded machine renders late.
        self.wait = WebDriverWait(self.driver, 30)

    def quit(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)

    def submit_login(self, user, password):
        name = self.driver.find_element(By.ID, "login-user")
        name.clear()
        name.send_keys(user)
        secret = self.driver.find_element(By.ID, "login-password")
        secret.clear()
        secret.send_keys(password)
        self.driver.find_element(By.CSS_SELECTOR, "#login-form button").click()

    def log_in(self, user, password):
        self.submit_login(user, password)
        self.wait.until(EC.visibility_of_element_located((By.ID, "main-view")))
        self.wait.until(lambda d: d.find_element(By.ID, "user-name").text == user)

    def log_out(self):
        self.driver.find_element(By.ID, "logout").click()
        self.wait.until(EC.visibility_of_element_located((By.ID, "login-form")))
