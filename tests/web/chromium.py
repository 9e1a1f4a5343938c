"""Headless Chromium for the page's tests and screenshots, started the one way the project allows:
no sandbox or GPU, none of Chromium's own network services, an empty profile, loopback only."""

import os
import shutil
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic",
    "--disable-default-apps", "--disable-extensions", "--no-default-browser-check",
    "--metrics-recording-only", "--disable-features=Translate,OptimizationHints,MediaRouter",
]

# Records any Content-Security-Policy refusal before the page's own script runs.
CSP_WATCH = """
window.__csp = [];
document.addEventListener('securitypolicyviolation', e => window.__csp.push(e.violatedDirective + ' ' + e.blockedURI));
"""


def available():
    return all(os.path.exists(p) for p in ("/usr/bin/chromium", "/usr/bin/chromedriver"))


class Browser:
    def __init__(self, lang="en-US", extra_flags=()):
        self.profile = tempfile.mkdtemp(prefix="hw-chromium-")
        opts = webdriver.ChromeOptions()
        opts.binary_location = "/usr/bin/chromium"
        for f in FLAGS:
            opts.add_argument(f)
        for f in extra_flags:
            opts.add_argument(f)
        opts.add_argument(f"--user-data-dir={self.profile}")
        opts.add_argument(f"--lang={lang}")
        opts.add_argument("--window-size=1280,900")
        self.service = Service(executable_path="/usr/bin/chromedriver", log_path=os.devnull)
        self.driver = webdriver.Chrome(service=self.service, options=opts)
        self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": CSP_WATCH})

    def viewport(self, width, height, mobile=False):
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})

    def quit(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)
