#!/usr/bin/python3
"""Screenshots of the owner's page for the README: the main screens at desktop and phone width, in
English and Arabic, rendered by headless Chromium against the loopback stand-in of the owner API.
    screenshots.py PAGE_DIR OUT_DIR
"""

import base64
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import chromium  # noqa: E402
import fake_owner_api as fake  # noqa: E402

SHOTS = [
    # name, address, element that shows the data is in, also at phone width
    ("pair", "/pair?code=BCDF-GHJK", "#pair-found", False),
    ("machines", "/#/machines", ".machines li .badge", True),
    ("reports", "/#/machines/7/reports", ".bars li", True),
    ("policies", "/#/machines/7/policies", "#weekday-limit", True),
    ("extra", "/#/machines/7/extra", ".tab-body .actions button", False),
    ("commands", "/#/machines/7/commands", ".commands li", False),
]


def wait(driver, css, timeout=15):
    end = time.time() + timeout
    while time.time() < end:
        if driver.execute_script("return !!document.querySelector(arguments[0]) && !document.querySelector('.notice-info:not(:empty)')", css):
            return
        time.sleep(0.05)
    raise RuntimeError(f"{css} did not appear")


def main():
    page_dir, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    fixtures = fake.Fixtures(zone="Europe/Berlin", xss="")
    with fake.FakeOwnerApi(page_dir, fixtures) as api:
        browser = chromium.Browser()
        d = browser.driver
        origin = f"http://127.0.0.1:{api.port}"
        try:
            d.get(origin + "/")
            wait(d, "#signin-email")
            d.find_element("id", "signin-email").send_keys(fake.OWNER_EMAIL)
            d.find_element("id", "signin-password").send_keys(fake.OWNER_PASSWORD)
            d.find_element("css selector", "form button[type=submit]").click()
            wait(d, ".machines li .badge")
            n = 0
            for lang in ("en", "ar"):
                for width, height, label in ((1280, 900, "desktop"), (390, 844, "phone")):
                    browser.viewport(width, height, mobile=label == "phone")
                    for name, address, ready, phone in SHOTS:
                        if label == "phone" and not phone:
                            continue
                        n += 1
                        d.execute_script("localStorage.setItem('hw.lang', arguments[0])", lang)
                        path, _, frag = address.partition("#")
                        d.get(f"{origin}{path}{'&' if '?' in path else '?'}shot={n}" + (f"#{frag}" if frag else ""))
                        wait(d, ready)
                        # The whole page in one picture: the viewport made as tall as the page (capturing
                        # beyond the viewport shifts right-to-left pages sideways).
                        tall = d.execute_script("return document.documentElement.scrollHeight")
                        browser.viewport(width, max(height, tall), mobile=label == "phone")
                        time.sleep(0.4)  # the layout and the chart's first frame
                        shot = d.execute_cdp_cmd("Page.captureScreenshot", {"format": "png"})
                        browser.viewport(width, height, mobile=label == "phone")
                        file = os.path.join(out, f"owner_{name}_{lang}_{label}.png")
                        with open(file, "wb") as f:
                            f.write(base64.b64decode(shot["data"]))
                        print(file)
        finally:
            browser.quit()


if __name__ == "__main__":
    main()
