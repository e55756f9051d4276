// The computers window: pairings of this computer with homes, their live
// state, sharing, folder grants and pairing with a further home. Everything
// shown comes from the connector's commands; the list is read again every
// 1500 ms while the window is open.
import { invoke } from "./desktop-bridge.js";

const READ_INTERVAL_MS = 1500;
const FALLBACK = "操作未完成，请重试。";

const STATE_LABELS = {
  connecting: "正在连接",
  online: "已连接 · 全能力未就绪",
  disconnected: "当前未连接",
  revoked: "已停用",
  replaced: "连接已由另一进程接替",
  error: "连接不可用，请检查版本或重新配对",
};

const BROWSER_LABELS = {
  idle: "打开并分享专用浏览器",
  starting: "取消打开浏览器",
  sharing: "停止分享",
  stopping: "正在停止分享…",
  unavailable: "重试分享专用浏览器",
};

const DESKTOP_LABELS = {
  idle: "选择并分享显示器",
  starting: "取消选择显示器",
  starting_with_control: "取消选择显示器",
  sharing: "停止桌面分享",
  sharing_with_control: "停止桌面分享",
  controlling: "停止桌面接管",
  stopping: "正在停止桌面分享…",
  unavailable: "重试桌面分享",
};

const BROWSER_NOTES = {
  sharing: ["专用浏览器正在分享 · 最长 5 分钟"],
  unavailable: ["分享未能启动或已中断。请检查本机 Chromium 系浏览器、电脑连接和家的版本。"],
};

const DESKTOP_NOTES = {
  controlling: ["配对人正在接管所选显示器"],
  sharing_with_control: ["本次显示器分享已允许配对人接管 · 最长 5 分钟"],
  sharing: ["所选显示器正在只读分享 · 最长 5 分钟"],
  unavailable: [
    "桌面分享暂不可用。请检查 macOS 版本、屏幕录制权限及电脑连接。",
    "桌面接管需要 macOS 15.2 或更新版本及辅助功能权限。",
  ],
};

const $ = (id) => document.getElementById(id);
const own = (table, key) => typeof key === "string" && Object.hasOwn(table, key);
// Only a string from the native side is meant for the user; anything else
// (a script error, a reply this page refuses) gets the area's own sentence.
const shown = (error, fallback) => (typeof error === "string" ? error : fallback);
const text = (value) => (value === undefined || value === null ? "" : String(value));

const statusLine = $("status");
const taskSection = $("task-browser");
const taskToggle = $("task-browser-toggle");
const taskToggleStatus = $("task-browser-status");
const autoStatus = $("auto-status");
const connections = $("connections");
const taskPanel = $("paired-task-panel");
const taskHome = $("paired-task-home");
const taskForm = $("paired-task-form");
const taskCode = $("paired-task-code");
const allowControl = $("paired-task-allow-control");
const allowLogin = $("paired-task-allow-login");
const taskOpen = $("paired-task-open");
const taskStatus = $("paired-task-status");
const folderPanel = $("folder-panel");
const folderHome = $("folder-home");
const folderList = $("folder-list");
const folderRead = $("folder-read");
const folderWrite = $("folder-write");
const folderChoose = $("folder-choose");
const folderStatus = $("folder-status");
const previewForm = $("preview-form");
const originField = $("origin");
const nameField = $("name");
const previewButton = $("preview");
const pairForm = $("pair-form");
const codeField = $("code");
const confirmButton = $("confirm");

let preview = null;
let busy = false;
let reading = false;
let folderTarget = null;
let pairedTaskTarget = null;
let linkedCode = "";
let taskBrowserEnabled = null;

const say = (message) => {
  statusLine.textContent = message;
};

function element(tag, className, content) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (content !== undefined) node.textContent = content;
  return node;
}

function button(label, secondary, onClick) {
  const node = element("button", secondary ? "secondary" : "", label);
  node.type = "button";
  node.addEventListener("click", () => onClick(node));
  return node;
}

// --- task browser setting ---------------------------------------------------

async function readTaskBrowser() {
  let answer;
  try {
    answer = await invoke("task_browser_enabled");
  } catch {
    taskSection.hidden = false;
    taskToggle.disabled = true;
    taskToggleStatus.textContent = "任务浏览器设置暂时不可用。";
    return;
  }
  taskBrowserEnabled = answer;
  if (typeof answer === "boolean") {
    taskSection.hidden = false;
    taskToggle.textContent = answer ? "关闭任务浏览器" : "启用任务浏览器";
    taskToggle.disabled = false;
  } else {
    taskSection.hidden = true;
    taskToggle.disabled = true;
  }
}

taskToggle.addEventListener("click", async () => {
  if (taskToggle.disabled || typeof taskBrowserEnabled !== "boolean") return;
  taskToggle.disabled = true;
  taskToggleStatus.textContent = "";
  try {
    await invoke("task_browser_set", { enabled: !taskBrowserEnabled });
  } catch (error) {
    taskToggleStatus.textContent = shown(error, "无法更改任务浏览器设置。");
  }
  await readTaskBrowser();
});

// --- the list ---------------------------------------------------------------

function takeLink(link) {
  if (!link || typeof link !== "object" || typeof link.server !== "string" || typeof link.code !== "string") return;
  resetPairing();
  originField.value = link.server;
  linkedCode = link.code;
  say("已从「连接电脑」的链接填好家的地址。填上电脑名称，核对家的身份；配对码会在核对后填好，确认仍要你来点。");
}

async function refresh() {
  if (reading || busy) return;
  // Set before the pair link is taken, so a tick or a click meanwhile cannot
  // start a second read.
  reading = true;
  try {
    let link = null;
    try {
      link = await invoke("pair_link_take");
    } catch {
      // a refused pair link shows nothing
    }
    takeLink(link);
    try {
      const answer = await invoke("computers_get");
      const records = Array.isArray(answer) ? answer : answer.computers;
      if (!Array.isArray(records)) throw new TypeError("computers_get answered without a list");
      const message = Array.isArray(answer) ? undefined : answer.autoPairing?.message;
      autoStatus.textContent = typeof message === "string" ? message : "";
      drawList(records);
    } catch (error) {
      say(shown(error, FALLBACK));
    }
  } finally {
    reading = false;
  }
}

function drawList(records) {
  const cards = records.length === 0 ? [element("p", "muted", "尚未向任何家登记这台电脑。")] : records.map(card);
  connections.replaceChildren(...cards);
}

function storageNote(record) {
  if (record.enabled === false) return "本机配对已停用；移除这条记录可重试清理残留凭据。";
  if (record.secretStorage === "private_file") return "降级存储：本机私有文件（0700 目录 / 0600 文件）";
  return "凭据保存在此开发版独立的系统钥匙串项中。";
}

function card(record) {
  const node = element("article", "card");
  const head = element("div", "card-head");
  head.append(element("h3", "", text(record.name)), element("span", "badge", own(STATE_LABELS, record.state) ? STATE_LABELS[record.state] : "状态未知"));
  const home = element("p", "");
  home.append("家身份：", element("code", "mono", text(record.homeInstanceId)));
  node.append(head, element("p", "origin", text(record.origin)), home, element("p", "muted", storageNote(record)));

  if (record.enabled === true) {
    const folders = element("div", "row");
    folders.append(button("本机文件夹", true, () => openFolderPanel(record)));
    node.append(folders);
    const online = record.state === "online";
    if (online && own(BROWSER_LABELS, record.browserShare)) node.append(browserShare(record));
    if (online && own(DESKTOP_LABELS, record.desktopShare)) node.append(desktopShare(record));
  }

  const last = element("div", "row");
  last.append(button("移除本机连接", true, (self) => removePairing(record, self)));
  node.append(last);
  return node;
}

const startsShare = (state) => state === "idle" || state === "unavailable";

function shareGroup(buttons, notes) {
  const group = element("div", "share");
  const row = element("div", "row");
  row.append(...buttons);
  group.append(row, ...notes.map((note) => element("p", "muted", note)));
  return group;
}

function shareButton(command, record, state, label, withControl) {
  const node = button(label, true, (self) => share(command, record, state, self, withControl));
  node.disabled = state === "stopping";
  return node;
}

function browserShare(record) {
  const state = record.browserShare;
  const buttons = [shareButton("computer_browser_share", record, state, BROWSER_LABELS[state], false)];
  if (startsShare(state)) buttons.push(button("打开任务浏览器", true, () => openTaskPanel(record)));
  return shareGroup(buttons, BROWSER_NOTES[state] ?? []);
}

function desktopShare(record) {
  const state = record.desktopShare;
  const buttons = [shareButton("computer_desktop_share", record, state, DESKTOP_LABELS[state], false)];
  if (startsShare(state)) buttons.push(shareButton("computer_desktop_share", record, state, "分享并允许接管", true));
  return shareGroup(buttons, DESKTOP_NOTES[state] ?? []);
}

// An operation started from a card: the page is busy and the button held
// until it ends, a refusal goes to the status line, and a read follows so the
// cards show what the operation did.
async function cardOperation(self, work) {
  if (busy || self.disabled) return;
  busy = true;
  self.disabled = true;
  try {
    await work();
  } catch (error) {
    say(shown(error, FALLBACK));
  } finally {
    busy = false;
    self.disabled = false;
  }
  await refresh();
}

function share(command, record, state, self, withControl) {
  return cardOperation(self, async () => {
    say("");
    const args = { registrationId: record.registrationId, share: startsShare(state) };
    if (withControl) args.allowControl = true;
    await invoke(command, args);
  });
}

function removePairing(record, self) {
  return cardOperation(self, async () => {
    await invoke("computer_remove", { registrationId: record.registrationId });
    say("已停止本机连接并删除凭据。家里的登记可由所有者另行移除。");
  });
}

// --- task panel -------------------------------------------------------------

function resetConsent() {
  allowControl.checked = false;
  allowLogin.checked = false;
  allowLogin.disabled = true;
}

function openTaskPanel(record) {
  if (busy) return;
  pairedTaskTarget = record.registrationId;
  taskHome.textContent = text(record.origin);
  taskPanel.hidden = false;
  taskCode.value = "";
  resetConsent();
  taskStatus.textContent = "";
  taskCode.focus();
}

allowControl.addEventListener("change", () => {
  allowLogin.disabled = !allowControl.checked;
  if (!allowControl.checked) allowLogin.checked = false;
});

taskForm.addEventListener("submit", async (event) => {
  event.preventDefault();
  if (busy || pairedTaskTarget === null) return;
  const code = taskCode.value.replace(/\s/gu, "").toLowerCase();
  if (!/^[0-9a-f]{32}$/.test(code)) {
    taskStatus.textContent = "请输入接管卡生成的一次性任务码。";
    return;
  }
  const control = allowControl.checked;
  const login = control && allowLogin.checked;
  taskCode.value = "";
  resetConsent();
  taskOpen.disabled = true;
  busy = true;
  taskStatus.textContent = "";
  const args = { registrationId: pairedTaskTarget, share: true, taskCode: code };
  if (control) args.allowControl = true;
  if (login) args.allowLogin = true;
  try {
    await invoke("computer_browser_share", args);
    taskStatus.textContent = "正在打开专用窗口。请在窗口输入接管卡上的站点地址。";
  } catch (error) {
    taskStatus.textContent = shown(error, "无法打开任务浏览器。");
  } finally {
    busy = false;
    taskOpen.disabled = false;
  }
  await refresh();
});

$("paired-task-cancel").addEventListener("click", () => {
  if (busy) return;
  pairedTaskTarget = null;
  taskCode.value = "";
  resetConsent();
  taskPanel.hidden = true;
});

// --- folder panel -----------------------------------------------------------

function permissions(entry) {
  const parts = [];
  if (entry.read === true) parts.push("读取");
  if (entry.write === true) parts.push("新建");
  return parts.join("、");
}

function drawFolders(folders) {
  if (folders.length === 0) {
    folderList.replaceChildren(element("li", "muted", "还没有开放的文件夹。"));
    return;
  }
  folderList.replaceChildren(
    ...folders.map((entry) => {
      const row = element("li", "folder");
      const words = element("div", "");
      words.append(element("div", "", `${text(entry?.alias)} · ${permissions(entry ?? {})}`), element("div", "muted", text(entry?.directory)));
      row.append(words, button("撤销授权", true, () => folderOperation("revoke", { folderId: entry?.folder_id })));
      return row;
    }),
  );
}

async function folderOperation(operation, extra = {}) {
  if (folderTarget === null || busy) return;
  busy = true;
  folderChoose.disabled = true;
  folderStatus.textContent = "";
  try {
    const answer = await invoke("computer_folder_settings", { registrationId: folderTarget, operation, ...extra });
    if (!Array.isArray(answer?.folders)) throw new TypeError("computer_folder_settings answered without folders");
    drawFolders(answer.folders);
    if (operation === "grant") folderStatus.textContent = "已保存本机文件夹授权。";
    if (operation === "revoke") folderStatus.textContent = "已撤销本机文件夹授权。";
  } catch (error) {
    folderStatus.textContent = shown(error, "本机文件夹设置暂时不可用。");
  } finally {
    busy = false;
    folderChoose.disabled = false;
  }
}

async function openFolderPanel(record) {
  if (busy) return;
  folderTarget = record.registrationId;
  folderHome.textContent = text(record.origin);
  folderPanel.hidden = false;
  folderList.replaceChildren();
  folderRead.checked = true;
  folderWrite.checked = false;
  await folderOperation("list");
  folderChoose.focus();
}

folderChoose.addEventListener("click", () => folderOperation("grant", { read: folderRead.checked, write: folderWrite.checked }));

$("folder-close").addEventListener("click", () => {
  if (busy) return;
  folderTarget = null;
  folderPanel.hidden = true;
  folderList.replaceChildren();
});

// --- pairing ----------------------------------------------------------------

function resetPairing() {
  preview = null;
  codeField.value = "";
  previewForm.hidden = false;
  pairForm.hidden = true;
}

previewForm.addEventListener("submit", async (event) => {
  event.preventDefault();
  if (busy) return;
  busy = true;
  previewButton.disabled = true;
  say("正在通过受验证的连接核对家的身份…");
  try {
    const name = nameField.value.trim();
    if (name === "") {
      say("请填写电脑名称。");
      return;
    }
    const reply = await invoke("computer_pair_preview", { origin: originField.value.trim() });
    if (typeof reply?.previewId !== "string") throw new TypeError("computer_pair_preview answered without a preview");
    preview = { ...reply, name };
    $("verified-origin").textContent = text(reply.origin);
    $("verified-home").textContent = text(reply.homeInstanceId);
    $("verified-name").textContent = name;
    previewForm.hidden = true;
    pairForm.hidden = false;
    codeField.focus();
    if (linkedCode !== "") {
      codeField.value = linkedCode;
      linkedCode = "";
      say("核对以上家的地址和身份；配对码已从链接填好，确认无误再点「确认配对」。");
    } else {
      say("核对以上家的地址和身份，再输入在这个家生成的电脑配对码。");
    }
  } catch (error) {
    say(shown(error, FALLBACK));
  } finally {
    busy = false;
    previewButton.disabled = false;
  }
});

pairForm.addEventListener("submit", async (event) => {
  event.preventDefault();
  if (busy || preview === null) return;
  busy = true;
  confirmButton.disabled = true;
  const code = codeField.value;
  codeField.value = "";
  say("请在本机确认窗口核对配对。全部执行能力仍关闭。");
  try {
    await invoke("computer_pair_confirm", { previewId: preview.previewId, code, name: preview.name });
    say("已登记电脑并开始连接。可为这个家设置本机文件夹授权。");
  } catch (error) {
    say(shown(error, FALLBACK));
  } finally {
    resetPairing();
    busy = false;
    confirmButton.disabled = false;
  }
  await refresh();
});

$("cancel").addEventListener("click", () => {
  if (busy) return;
  resetPairing();
  say("");
});

// --- start ------------------------------------------------------------------

$("refresh").addEventListener("click", () => refresh());

readTaskBrowser();
await refresh();
setInterval(refresh, READ_INTERVAL_MS);
