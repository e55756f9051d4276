// The device enrollment page: enrolls this computer for gray updates with a
// device name and a one-time code. The enroll command rejects with a word,
// which this page turns into its own sentence.

import { invoke } from "./desktop-bridge.js";

const enrollmentErrors = {
  invalid_input: "请填写有效的设备名称和 20 位登记码。",
  code_rejected: "登记码无效、已过期或已使用。请联系管理员获取新码。",
  network: "无法连接登记服务。请检查网络后重试。",
  local_credential: "无法读取或保存本机登记信息。请检查本机权限，必要时向管理员获取新码。",
  busy: "暂时无法登记。请稍后重试。",
};
const ENROLL_FALLBACK = "暂时无法完成登记，请稍后重试。";
const CODE = /^[A-Za-z0-9]{20}$/;

const status = document.getElementById("enrollment-status");
const openVersions = document.getElementById("open-versions");
const form = document.getElementById("enrollment-form");
const nameField = document.getElementById("device-name");
const codeField = document.getElementById("enrollment-code");
const submit = form.querySelector('button[type="submit"]');

let loading = false;

function show(text, error = false) {
  status.textContent = text;
  status.classList.toggle("error", error);
}

function showEnrolled(sentence) {
  form.reset();
  form.hidden = true;
  show(sentence);
  if (openVersions.hidden) {
    openVersions.hidden = false;
    openVersions.focus();
  }
}

async function loadEnrollment() {
  if (loading || !form.hidden || submit.disabled || openVersions.disabled) return;
  loading = true;
  try {
    const reply = await invoke("gray_update_status");
    if (reply.supported === true && reply.enrolled === true) {
      showEnrolled("此电脑已登记。");
    } else if (reply.supported === true) {
      show("");
      openVersions.hidden = true;
      form.hidden = false;
      nameField.focus();
    } else {
      openVersions.hidden = true;
      show("此安装形式无法登记更新。", true);
    }
  } catch {
    openVersions.hidden = true;
    show("暂时无法读取设备登记状态。请重新打开邀请入口后再试。", true);
  } finally {
    loading = false;
  }
}

function setFormDisabled(disabled) {
  submit.disabled = disabled;
  nameField.disabled = disabled;
  codeField.disabled = disabled;
}

form.addEventListener("submit", async (event) => {
  event.preventDefault();
  if (submit.disabled) return;
  const name = nameField.value.trim();
  const code = codeField.value.trim();
  if (name === "" || !CODE.test(code)) {
    show("请填写设备名称和 20 位登记码。", true);
    return;
  }
  setFormDisabled(true);
  show("正在登记此电脑…");
  try {
    await invoke("gray_update_enroll", { input: { name, code } });
    showEnrolled("已登记此电脑。收到版本分配后即可检查更新。");
  } catch (error) {
    if (error === "already_enrolled") showEnrolled("此电脑已登记。");
    else show(typeof error === "string" && Object.hasOwn(enrollmentErrors, error) ? enrollmentErrors[error] : ENROLL_FALLBACK, true);
  } finally {
    setFormDisabled(false);
    if (!form.hidden) codeField.focus();
  }
});

openVersions.addEventListener("click", async () => {
  if (openVersions.disabled || openVersions.hidden) return;
  openVersions.disabled = true;
  try {
    await invoke("gray_update_open_versions");
  } catch {
    show("无法打开版本管理。可从「工作区」菜单重试。", true);
  } finally {
    openVersions.disabled = false;
    if (document.hasFocus()) openVersions.focus();
  }
});

window.addEventListener("focus", loadEnrollment);
loadEnrollment();
