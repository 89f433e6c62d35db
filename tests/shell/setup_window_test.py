"""The setup window's interface in the real window under Xvfb, driven through WebKitWebDriver: what a
new user sees on a fresh data folder."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell"))
from window_session import Session, WebDriver, wait_for  # noqa: E402

# Screenshots go beside the binary, in the build folder.
ARTEFACTS = os.environ.get("TG_WINDOW_ARTEFACTS") or os.path.join(
    os.path.dirname(os.environ.get("TG_BINARY", ".")), "window-screenshots")
STEPS = ["Sign in", "Check this computer", "Install", "Agent sign-in", "Projects folder", "Your address",
         "Remote screen", "Stay reachable", "Connect your phone"]


class SetupWindowTest(unittest.TestCase):
    def start(self, theme=None):
        self.session = Session()
        if theme:
            # WebKitGTK takes the page's colour scheme from the GTK theme.
            self.session.env["GTK_THEME"] = theme
        self.driver = WebDriver(self.session)

    def setUp(self):
        self.session = None
        self.driver = None

    def tearDown(self):
        if self.driver:
            self.driver.close()
        if self.session:
            self.session.close()

    def texts(self, css):
        return self.driver.texts(css)

    def classes(self, css):
        return self.driver.classes(css)

    def keep_screenshot(self, name):
        self.driver.screenshot(os.path.join(ARTEFACTS, name + ".png"))

    def test_a_fresh_data_folder_shows_the_nine_steps_from_sign_in(self):
        self.start()
        titles = wait_for("the rail", lambda: self.texts(".steps li .title"), timeout=30)
        self.assertEqual(titles, STEPS)
        self.assertEqual(self.classes(".steps li"),
                         ["now viewing", "todo", "todo", "todo", "todo", "todo", "later", "todo", "todo"])
        self.assertEqual(self.texts(".pane .count"), ["Step 1 of 9"])
        self.assertEqual(self.texts(".field > span"), ["Your email"])
        # The embedded fonts reach the page from the program itself.
        fonts = self.driver.run_async(
            "document.fonts.ready.then(() => arguments[0]([...document.fonts].map((f) => [f.family, f.status])))")
        self.assertIn(["Bricolage Grotesque", "loaded"], fonts)
        self.assertIn(["IBM Plex Sans", "loaded"], fonts)
        self.keep_screenshot("window-fresh-light")

    def test_a_dark_desktop_gets_the_dark_palette(self):
        self.start(theme="Adwaita:dark")
        wait_for("the rail", lambda: self.texts(".steps li .title"), timeout=30)
        background = self.driver.run_async("arguments[0](getComputedStyle(document.body).backgroundColor)")
        self.assertEqual(background, "rgb(13, 21, 20)")
        self.keep_screenshot("window-fresh-dark")


if __name__ == "__main__":
    unittest.main()
