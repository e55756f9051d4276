// The versions page: build information for everyone; for a copy that takes
// part in gray updates also the check and leave controls of an enrolled
// computer, or the machine code of one that is not enrolled. Every failure
// shows a sentence of this page, never the native text.

import { connected, invoke } from "./desktop-bridge.js";

const checkMessages = {
  awaiting_assignment: "此电脑已登记，正在等待管理员分配版本。",
  paused: "分配的版本已暂停，请等待管理员恢复。",
  up_to_date: "此电脑已达到管理员分配的版本。",
  unavailable: "分配的版本暂不可用，请联系管理员。",
  no_update: "此电脑暂时没有可安装的灰度更新。",
  enrollment_invalid: "此电脑的灰度登记已失效。退出灰度后，可用新的登记码重新登记。",
  declined: "已跳过本次更新。",
  installing: "已启动安装，完成后应用会重新打开。",
};

const MACHINE_CODE = /^(?:win|mac|linux)-[0-9a-f]{64}$/;

const title = document.getElementById("version-title");
const privateControls = document.getElementById("private-version-controls");
const enrolledTemplate = document.getElementById("enrolled-controls");
const machineBlock = document.getElementById("machine-code-controls");
const copyButton = document.getElementById("copy-machine-code");
const codeField = document.getElementById("machine-code-value");
const codeStatus = document.getElementById("machine-code-status");

let busy = false;
let refreshing = false;

function show(line, text, error = false) {
  line.textContent = text;
  line.classList.toggle("error", error);
}

async function readStatus() {
  const status = await invoke("gray_update_status");
  if (status === null || typeof status !== "object") throw new Error("not a status");
  return status;
}

async function refresh() {
  if (!connected || busy || refreshing) return;
  refreshing = true;
  let enrolled = false;
  try {
    const status = await readStatus();
    enrolled = status.supported === true && status.enrolled === true;
    machineBlock.hidden = !(status.supported === true && !enrolled);
  } catch {
    // The version and build information stay; only the enrolled controls go.
  } finally {
    refreshing = false;
  }
  if (busy) return;
  if (!enrolled) privateControls.replaceChildren();
  else if (privateControls.childElementCount === 0) insertEnrolledControls();
}

function insertEnrolledControls() {
  privateControls.append(enrolledTemplate.content.cloneNode(true));
  const check = privateControls.querySelector("#gray-check");
  const leave = privateControls.querySelector("#gray-leave");
  const status = privateControls.querySelector(".status");
  const checkTime = privateControls.querySelector(".check-time");
  const time = checkTime.querySelector("time");
  const dialog = privateControls.querySelector("dialog");

  async function run(progress, failure, action) {
    if (busy) return;
    busy = true;
    check.disabled = true;
    leave.disabled = true;
    show(status, progress);
    try {
      await action();
    } catch {
      show(status, failure, true);
    } finally {
      busy = false;
      check.disabled = false;
      leave.disabled = false;
    }
  }

  check.addEventListener("click", async () => {
    await run("正在检查更新…", "无法检查更新，请稍后再试。", async () => {
      const word = await invoke("gray_update_check");
      if (typeof word !== "string" || !Object.hasOwn(checkMessages, word)) throw new Error("unknown check result");
      show(status, checkMessages[word], word === "enrollment_invalid");
      const now = new Date();
      time.dateTime = now.toISOString();
      time.textContent = new Intl.DateTimeFormat("zh-CN", { dateStyle: "short", timeStyle: "short" }).format(now);
      checkTime.hidden = false;
    });
    if (check.isConnected && document.hasFocus()) check.focus();
  });

  leave.addEventListener("click", () => {
    dialog.returnValue = "";
    dialog.showModal();
  });

  dialog.addEventListener("close", async () => {
    if (dialog.returnValue !== "leave") return;
    await run("正在退出灰度更新…", "无法退出灰度更新，请稍后再试。", async () => {
      const reply = await invoke("gray_update_leave");
      if (reply.enrolled === true) throw new Error("still enrolled");
      machineBlock.hidden = reply.supported !== true;
      privateControls.replaceChildren();
      title.focus();
    });
    if (leave.isConnected) leave.focus();
  });
}

copyButton.addEventListener("click", async () => {
  if (!connected || machineBlock.hidden || copyButton.disabled) return;
  copyButton.disabled = true;
  codeField.hidden = true;
  codeField.value = "";
  show(codeStatus, "");
  try {
    const code = await invoke("gray_update_machine_code");
    if (typeof code !== "string" || !MACHINE_CODE.test(code)) throw new Error("not a machine code");
    codeField.value = code;
    codeField.hidden = false;
    try {
      await navigator.clipboard.writeText(code);
      show(codeStatus, "已复制本机的机器码。");
    } catch {
      codeField.focus();
      codeField.select();
      show(codeStatus, "请复制选中的机器码。");
    }
  } catch {
    show(codeStatus, "暂时无法读取机器码，请稍后重试。", true);
  } finally {
    copyButton.disabled = false;
  }
});

// A hidden way to the enrollment window, for the desktop platforms that have it.
if (connected && /^(?:Win|Linux)/.test(navigator.platform)) {
  document.addEventListener("keydown", (event) => {
    if (event.code !== "KeyU" || !event.ctrlKey || !event.altKey || !event.shiftKey) return;
    if (event.metaKey || event.repeat) return;
    event.preventDefault();
    invoke("gray_update_open_enrollment").catch(() => {});
  });
}

window.addEventListener("focus", refresh);
refresh();
