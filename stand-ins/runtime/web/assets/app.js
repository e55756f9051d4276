// The home's web app: one page that draws the route it was opened on.
// Text from the server or the address is always inserted as text, never as markup.

const root = document.getElementById('app');
const desktop = window.__quillmarDesktop || null;

function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (name === 'class') node.className = value;
    else if (name.startsWith('on')) node.addEventListener(name.slice(2), value);
    else if (value === true) node.setAttribute(name, '');
    else if (value !== false && value != null) node.setAttribute(name, value);
  }
  for (const child of children.flat()) {
    if (child != null) node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

async function api(path, options = {}) {
  const response = await fetch(path, { credentials: 'same-origin', ...options });
  let body = null;
  try {
    body = await response.json();
  } catch {
    body = null;
  }
  return { status: response.status, body };
}

function postJson(path, value) {
  return api(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(value),
  });
}

function show(...nodes) {
  root.replaceChildren(...nodes);
}

function notice(title, text, ...extra) {
  show(el('main', { class: 'card narrow' }, el('h1', {}, title), el('p', {}, text), ...extra));
}

function homePath(me) {
  return `/org/${encodeURIComponent(me.org.slug)}/home`;
}

function layout(me, current, ...content) {
  const link = (href, label) =>
    el('a', { href, 'aria-current': href === current ? 'page' : false }, label);
  const slug = encodeURIComponent(me.org.slug);
  return el('div', { class: 'layout' },
    el('aside', { class: 'sidebar' },
      el('div', { class: 'org' }, me.org.name || '我的家'),
      el('nav', {},
        link(`/org/${slug}/home`, '首页'),
        link(`/org/${slug}/settings/about`, '关于'))),
    el('main', { class: 'content' }, ...content));
}

function modelSettingsLink(enabled) {
  if (!enabled) return el('p', {}, '在 Quillmar 桌面应用里可以配置模型服务。');
  return el('a', { class: 'button', href: '/onboarding/native-model-settings', id: 'model-settings' }, '配置模型服务');
}

function renderHome(me, path) {
  show(layout(me, path,
    el('h1', {}, `你好，${me.user.name}`),
    el('section', { class: 'card' },
      el('h2', {}, '模型服务'),
      el('p', {}, '给这个家里的 agent 选好要用的模型。'),
      modelSettingsLink(desktop && desktop.desktopHomeModelSettings === true)),
    el('section', { class: 'card' },
      el('h2', {}, '连接电脑'),
      el('p', {}, '在要让 agent 使用的电脑上安装连接器。'),
      el('a', { class: 'button', href: me.computerDownload, download: true, id: 'computer-download' }, '下载电脑连接器')),
    el('section', { class: 'card' },
      el('h2', {}, 'AI 应用'),
      el('p', {}, 'AI 应用请求连接这个家时，Quillmar 会打开确认窗口。'))));
}

async function renderAbout(me, path) {
  const instance = await api('/api/instance');
  const version = instance.status === 200 && instance.body ? instance.body.version : '未知';
  const check = el('a', { class: 'button', href: '/settings/native-check-update', id: 'check-update', hidden: true }, '检查更新');
  const reveal = () => {
    if (window.__quillmarNativeUpdateCheck === true) check.hidden = false;
  };
  window.addEventListener('quillmar:native-update-check-availability', reveal);
  show(layout(me, path,
    el('h1', {}, '关于'),
    el('section', { class: 'card' },
      el('h2', {}, 'Quillmar 家'),
      el('p', { id: 'version' }, `版本 ${version}`),
      check)));
  reveal();
}

function renderOnboarding(me) {
  const step = me.desktopSetup.step;
  if (step === 'done') {
    notice('已经设置好了', '你的家可以用了。', el('a', { class: 'button', href: homePath(me) }, '进入你的家'));
    return;
  }
  if (step === 'purpose') {
    const error = el('p', { class: 'error', hidden: true });
    const teamName = el('input', { type: 'text', name: 'team', placeholder: '团队名称', hidden: true });
    const choice = (value, label, checked) =>
      el('label', {}, el('input', {
        type: 'radio', name: 'mode', value, checked,
        onchange: () => { teamName.hidden = value !== 'team'; },
      }), ` ${label}`);
    const form = el('form', {
      onsubmit: async (event) => {
        event.preventDefault();
        const mode = form.elements.mode.value;
        const body = mode === 'team' ? { mode, name: teamName.value.trim(), step: 'model' } : { mode, step: 'model' };
        const reply = await postJson('/api/app/desktop-setup', body);
        if (reply.status === 200) return start();
        error.textContent = mode === 'team' ? '请填写团队名称。' : '没有保存成功，请重试。';
        error.hidden = false;
      },
    },
      el('div', { class: 'choices' }, choice('personal', '自己用', true), choice('team', '和团队一起用', false)),
      teamName, error,
      el('div', { class: 'actions' }, el('button', { type: 'submit' }, '下一步')));
    show(el('main', { class: 'card narrow' },
      el('h1', {}, `欢迎，${me.user.name}`),
      el('p', {}, '这个家打算怎么用？'),
      form));
    return;
  }
  show(el('main', { class: 'card narrow' },
    el('h1', {}, '配置模型'),
    el('p', {}, '家里的 agent 需要一个模型服务才能工作。'),
    modelSettingsLink(desktop && desktop.desktopSetupModelSettings === true),
    el('div', { class: 'actions' },
      el('button', {
        class: 'secondary',
        onclick: async () => {
          const reply = await postJson('/api/app/desktop-setup', { step: 'done' });
          if (reply.status === 200) window.location.assign(homePath(me));
        },
      }, '完成'))));
}

function safeReturnUrl(text) {
  try {
    const url = new URL(text);
    return ['http:', 'https:', 'cursor:'].includes(url.protocol) ? url.href : null;
  } catch {
    return null;
  }
}

async function renderConsent() {
  const id = new URLSearchParams(window.location.search).get('req');
  if (!id) {
    notice('连接 AI 应用', '这个连接请求不完整。');
    return;
  }
  const reply = await api(`/api/app/authorize-requests/${encodeURIComponent(id)}`);
  if (reply.status === 401) {
    notice('连接 AI 应用', '请先在 Quillmar 主窗口里打开这个家，再回到这里确认。');
    return;
  }
  if (reply.status !== 200 || !reply.body) {
    notice('连接 AI 应用', '这个连接请求不存在，或者已经处理过了。');
    return;
  }
  const client = reply.body.client_name;
  const decide = async (allow) => {
    const result = await postJson(`/api/app/authorize-requests/${encodeURIComponent(id)}/decision`, { allow });
    if (result.status !== 200 || !result.body) {
      notice('连接 AI 应用', '没有处理成功，这个请求可能已经失效。');
      return;
    }
    const back = result.body.return_url ? safeReturnUrl(result.body.return_url) : null;
    notice('连接 AI 应用', allow ? `已允许「${client}」连接你的家。` : `已拒绝「${client}」。`,
      back ? el('a', { class: 'button', href: back, id: 'return' }, `回到 ${client}`) : el('p', {}, '可以关闭这个窗口了。'));
  };
  show(el('main', { class: 'card narrow' },
    el('h1', {}, '连接 AI 应用'),
    el('p', {}, `「${client}」想连接你的家，并代你使用这里的 agent。`),
    el('div', { class: 'actions' },
      el('button', { id: 'allow', onclick: () => decide(true) }, '允许'),
      el('button', { id: 'deny', class: 'secondary', onclick: () => decide(false) }, '拒绝'))));
}

async function start() {
  const path = window.location.pathname;
  if (path === '/autorizar') return renderConsent();
  const reply = await api('/api/app/me');
  if (reply.status === 401) {
    notice('Quillmar', '请从 Quillmar 桌面应用打开这个家。');
    return;
  }
  if (reply.status !== 200 || !reply.body) {
    notice('Quillmar', '家暂时打不开，请稍后再试。');
    return;
  }
  const me = reply.body;
  if (path === '/' || path === '') {
    window.location.replace(me.desktopSetup.step === 'done' ? homePath(me) : '/onboarding');
  } else if (path === '/onboarding') {
    renderOnboarding(me);
  } else if (/^\/org\/[^/]+\/home$/.test(path)) {
    renderHome(me, path);
  } else if (/^\/org\/[^/]+\/settings\/about$/.test(path)) {
    await renderAbout(me, path);
  } else {
    notice('找不到这个页面', '这个地址不在你的家里。', el('a', { class: 'button', href: homePath(me) }, '回到首页'));
  }
}

start();
