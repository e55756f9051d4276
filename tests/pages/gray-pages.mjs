// What the page tests of the versions and enrollment pages share: the status
// replies of the native side and the steps that wait for a page to react.

export const NOT_SUPPORTED = { supported: false, enrolled: false, version: '0.3.20' };
export const NOT_ENROLLED = { supported: true, enrolled: false, version: '0.3.20', platform: 'windows-x86_64-nsis' };
export const ENROLLED = { supported: true, enrolled: true, version: '0.3.20', platform: 'windows-x86_64-nsis' };

// Lets every settled reply and the page's reaction to it run: a message task
// comes after the promise jobs that are already queued.
export const flush = (page) =>
  page.evaluate(
    () =>
      new Promise((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = resolve;
        channel.port2.postMessage(0);
      }),
  );

// The window gaining focus, as the native window reports it to the page.
export const focusWindow = async (view) => {
  await view.page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await flush(view.page);
};

export const commands = async (view) => (await view.calls()).map((c) => c.command);

// Opens the versions page in the window "versions" and waits for its first
// status read to be drawn.
export async function openVersions(env, replies) {
  const view = await env.open('/versions.html', { bridge: { label: 'versions', replies } });
  await view.page.waitForFunction(() => window.__pageTest.record.calls.length > 0);
  await flush(view.page);
  return view;
}

// Which of its three views the versions page is in.
export const layout = (page) =>
  page.evaluate(() => ({
    machineCode: !document.getElementById('machine-code-controls').hidden,
    enrolled: document.querySelector('#private-version-controls #gray-check') !== null,
  }));
