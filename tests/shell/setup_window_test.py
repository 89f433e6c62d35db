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

    def focused(self):
        return self.driver.run_async(
            "const e = document.activeElement; arguments[0](e ? [e.tagName, e.textContent.replace(/\\s+/g, ' ').trim(), "
            "getComputedStyle(e).outlineStyle] : null)")

    def press_tab(self):
        self.driver.press("\ue004")

    def press_enter(self):
        self.driver.press("\ue007")

    def walk_the_question_and_the_focus(self, theme, suffix):
        self.session = Session()
        if theme:
            self.session.env["GTK_THEME"] = theme
        self.session.write_state({"email": "ann@example.org", "steps_done": ["sign-in"]})
        self.driver = WebDriver(self.session)
        wait_for("the rail", lambda: self.texts(".steps li .title"), timeout=30)
        main = int(self.session.main_window())

        # Opening on a later step, the window hands the focus to its heading without drawing a ring.
        _, text, outline = wait_for("the focus", lambda: (self.focused() or [None])[0] == "H1" and self.focused())
        self.assertEqual((text, outline), ("Check this computer ?", "none"))
        self.keep_screenshot("window-opens-on-a-later-step-" + suffix)

        # Continue hands the keyboard to the next screen's heading, and Tab goes on from there with a ring.
        self.driver.click_button("Sign in")
        wait_for("the signed-in view", lambda: "Use another email" in self.texts(".pane .actions button"))
        self.driver.click_button("Continue")
        wait_for("the check screen", lambda: self.texts(".pane h1") and self.texts(".pane h1")[0].startswith("Check"))
        tag, text, outline = wait_for("the focus", lambda: (self.focused() or [None])[0] == "H1" and self.focused())
        self.assertTrue(text.startswith("Check this computer"), text)
        self.assertEqual(outline, "none", "a click moves the focus without a ring")
        self.press_tab()
        tag, text, outline = self.focused()
        self.assertEqual((text, outline), ("?", "solid"))
        self.keep_screenshot("window-focus-after-continue-" + suffix)

        # Two clicks ask once; the question holds the window until it is answered.
        self.driver.click_button("Uninstall…")
        try:
            self.driver.click_button("Uninstall…")
        except AssertionError:
            pass  # the link waits for the answer
        search = ["xdotool", "search", "--name", "^Uninstall Tillgrove[?]$"]
        dialog = wait_for("the question", lambda: (self.session.run(search, check=False).split() or [None])[0])
        properties = self.session.run(["xprop", "-id", dialog, "_NET_WM_STATE", "WM_TRANSIENT_FOR"])
        self.assertIn("_NET_WM_STATE_MODAL", properties)
        self.assertIn(f"window id # {hex(main)}", properties)
        self.assertEqual(self.texts(".foot .link.danger"), ["Uninstall…"])
        # Every link of the foot waits, the window's own Quit (on a desktop without a tray) too.
        self.assertTrue(self.driver.run_async(
            "arguments[0]([...document.querySelectorAll('.foot .link')].every((b) => b.disabled))"))
        wait_for("the question on screen", lambda: dialog in self.session.run(
            ["xdotool", "search", "--onlyvisible", "--name", "^Uninstall Tillgrove[?]$"], check=False).split())
        self.session.screenshot(dialog, os.path.join(ARTEFACTS, "window-question-" + suffix + ".png"))

        # A click into the window and keys meant for it don't reach the page while it asks.
        x, y = self.driver.run_async("""
            const box = [...document.querySelectorAll('.steps button')][0].getBoundingClientRect();
            arguments[0]([Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)]);""")
        self.session.run(["xdotool", "mousemove", "--window", str(main), str(x), str(y), "click", "1"])
        self.assertTrue(self.texts(".pane h1")[0].startswith("Check this computer"))

        self.session.run(["xdotool", "windowactivate", "--sync", dialog, "key", "Return"])
        wait_for("the answer", lambda: self.driver.run_async(
            "arguments[0]([...document.querySelectorAll('.foot .link')].every((b) => !b.disabled))"))
        self.assertEqual(self.session.run(search, check=False).split(), [], "one question only")
        self.assertTrue(self.texts(".pane h1")[0].startswith("Check this computer"), "the click was held back")

        # A step reached and opened with the keyboard: its heading shows where the focus went.
        self.driver.run_async("document.querySelector('.foot .link').focus(); arguments[0]()")
        for _ in range(2):
            self.driver.press("\ue008", "\ue004")
        self.assertEqual(self.focused()[1], "Sign in")
        self.press_enter()
        wait_for("the sign-in screen", lambda: self.texts(".pane h1")[0].startswith("Sign in"))
        tag, text, outline = wait_for("the focus", lambda: (self.focused() or [None])[0] == "H1" and self.focused())
        self.assertEqual((text, outline), ("Sign in ?", "solid"))
        self.keep_screenshot("window-focus-by-keyboard-" + suffix)

    def test_the_focus_follows_the_screen_and_a_question_holds_the_window(self):
        self.walk_the_question_and_the_focus(None, "light")

    def test_the_same_in_the_dark(self):
        self.walk_the_question_and_the_focus("Adwaita:dark", "dark")


if __name__ == "__main__":
    unittest.main()
