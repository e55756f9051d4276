"""The home's web app, rendered by headless Chromium against a serving runtime.

The desktop app's live window adds two things a plain browser lacks: the bridge object
`window.__quillmarDesktop` (at document start) and, after a finished load, the global
`window.__quillmarNativeUpdateCheck` with its availability event. A small script stands in for both.
"""

import concurrent.futures
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from runtime_harness import Installation, base_env, write_marker

CHROMIUM = shutil.which("chromium")

DESKTOP_SCRIPT = """
window.__quillmarDesktop = Object.freeze({ platform: 'windows', desktopSetupModelSettings: true,
                                           desktopHomeModelSettings: true });
window.addEventListener('load', () => setTimeout(() => {
  window.__quillmarNativeUpdateCheck = true;
  window.dispatchEvent(new Event('quillmar:native-update-check-availability'));
}, 200));
"""


def render(url: str) -> str:
    # Chromium makes its singleton socket in a folder of its TMPDIR, and a socket's path has little
    # room: it gets a short folder of its own.
    with tempfile.TemporaryDirectory(prefix="qm-chromium-") as profile, \
            tempfile.TemporaryDirectory(prefix="qm-chromium-", dir="/tmp") as sockets:
        done = subprocess.run(
            [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", f"--user-data-dir={profile}",
             "--virtual-time-budget=3000", "--dump-dom", url],
            capture_output=True, timeout=60, env=dict(os.environ, TMPDIR=sockets))
    return done.stdout.decode("utf-8", errors="replace")


def element(dom: str, element_id: str) -> str:
    match = re.search(rf'<[a-z]+ [^>]*id="{element_id}"[^>]*>', dom)
    return match.group(0) if match else ""


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
class WebPagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = Installation()
        index = cls.inst.web / "index.html"
        (cls.inst.web / "assets" / "desktop.js").write_text(DESKTOP_SCRIPT, encoding="utf-8")
        page = index.read_text(encoding="utf-8")
        index.write_text(page.replace("<link ", '<script src="/assets/desktop.js"></script>\n<link ', 1), encoding="utf-8")
        # The pages are drawn without a login here; the account endpoint's own checks are tested elsewhere.
        env = base_env(QUILLMAR_STANDIN_FAULT_ME_OPEN="true")
        cls.done_home = cls.inst.runtime("done", env=env)
        write_marker(cls.done_home.home, {"ownerDisplayName": "Ada", "step": "done"})
        cls.new_home = cls.inst.runtime("new", env=env)
        write_marker(cls.new_home.home, {"step": "purpose"})
        for runtime in (cls.done_home, cls.new_home):
            runtime.start()
            runtime.wait_healthy()
        urls = {
            "about": f"http://127.0.0.1:{cls.done_home.port}/org/home/settings/about",
            "home": f"http://127.0.0.1:{cls.done_home.port}/org/home/home",
            "onboarding": f"http://127.0.0.1:{cls.new_home.port}/onboarding",
        }
        with concurrent.futures.ThreadPoolExecutor(len(urls)) as pool:
            cls.dom = dict(zip(urls, pool.map(render, urls.values())))

    @classmethod
    def tearDownClass(cls):
        cls.inst.close()

    def test_about_page_offers_the_update_check_once_the_app_announces_it(self):
        dom = self.dom["about"]
        self.assertIn("版本 0.3.20", dom)
        link = element(dom, "check-update")
        self.assertIn('href="/settings/native-check-update"', link)
        self.assertNotIn("hidden", link)

    def test_org_home_links_model_settings_and_the_computer_download(self):
        dom = self.dom["home"]
        self.assertIn("你好，Ada", dom)
        self.assertIn('href="/onboarding/native-model-settings"', element(dom, "model-settings"))
        self.assertRegex(element(dom, "computer-download"), r'href="/api/computers/downloads/[0-9a-f]{32}"')

    def test_onboarding_starts_with_the_purpose(self):
        dom = self.dom["onboarding"]
        self.assertIn('value="personal"', dom)
        self.assertIn('value="team"', dom)
        self.assertIn("下一步", dom)


if __name__ == "__main__":
    unittest.main()
