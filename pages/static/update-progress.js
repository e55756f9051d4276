// The update progress page. The native update flow places each snapshot in
// window.__quillmarUpdateProgress and then dispatches "quillmar-update-progress";
// the page draws a snapshot only when it moves the update forward.

const PHASES = ["downloading", "verifying", "installing", "restarting"];

const stageCopy = {
  downloading: { title: "正在下载更新", detail: "正在连接更新服务…" },
  verifying: { title: "正在验证更新", detail: "正在检查安装包和版本签名…" },
  installing: { title: "正在安装更新", detail: "安装完成后会自动重启 Quillmar。" },
  restarting: { title: "正在重启 Quillmar", detail: "正在打开新版本…" },
};

const amount = new Intl.NumberFormat("zh-CN", { maximumFractionDigits: 1 });

// Decimal units, as download sizes are usually announced.
export function formatBytes(bytes) {
  if (bytes < 1000) return `${bytes} B`;
  if (bytes < 1000000) return `${amount.format(bytes / 1000)} KB`;
  if (bytes < 1000000000) return `${amount.format(bytes / 1000000)} MB`;
  return `${amount.format(bytes / 1000000000)} GB`;
}

export function progressView(snapshot) {
  if (snapshot === null || typeof snapshot !== "object") return null;
  const { version, phase, received } = snapshot;
  const step = PHASES.indexOf(phase);
  if (step < 0 || typeof version !== "string" || version === "") return null;
  if (!Number.isSafeInteger(received) || received < 0) return null;
  const given = snapshot.total;
  const total = Number.isSafeInteger(given) && given > 0 && given >= received ? given : null;

  const { title, detail } = stageCopy[phase];
  const view = { version, phase, step, received, total, title, detail, valueText: detail, percent: null };
  if (phase !== "downloading") return view;
  if (total !== null) {
    // Whole bytes in integers: a float quotient can land just below a whole percent.
    view.percent = Number((BigInt(received) * 100n) / BigInt(total));
    view.detail = `${formatBytes(received)} / ${formatBytes(total)}`;
    view.valueText = `已下载 ${formatBytes(received)}，共 ${formatBytes(total)}`;
  } else if (received > 0) {
    view.detail = `已下载 ${formatBytes(received)}`;
    view.valueText = view.detail;
  }
  return view;
}

// Whether `view` may replace `current`: never another version, never back in
// step or amount, and never losing a total that was already known.
export function advances(view, current) {
  if (current === null) return true;
  if (view.version !== current.version || view.step < current.step || view.received < current.received) return false;
  if (view.step > current.step || view.received > current.received) return true;
  return current.total === null || view.total !== null;
}

export function mountProgress(doc, source) {
  const version = doc.getElementById("update-version");
  const heading = doc.getElementById("update-phase");
  const meter = doc.getElementById("update-meter");
  const fill = doc.getElementById("update-fill");
  const detail = doc.getElementById("update-detail");
  const percent = doc.getElementById("update-percent");
  const steps = [...doc.querySelectorAll("[data-phase]")];
  let current = null;

  function render() {
    const view = progressView(source.__quillmarUpdateProgress);
    if (view === null || !advances(view, current)) return;
    if (current === null) version.textContent = `Quillmar ${view.version}`;
    if (current === null || view.step !== current.step) {
      heading.textContent = view.title;
      for (const item of steps) {
        const at = PHASES.indexOf(item.dataset.phase);
        if (at === view.step) item.setAttribute("aria-current", "step");
        else item.removeAttribute("aria-current");
        item.classList.toggle("complete", at < view.step);
      }
    }
    current = view;
    detail.textContent = view.detail;
    meter.setAttribute("aria-valuetext", view.valueText);
    if (view.percent !== null) {
      meter.classList.remove("indeterminate");
      meter.removeAttribute("aria-hidden");
      meter.setAttribute("aria-valuemin", "0");
      meter.setAttribute("aria-valuemax", "100");
      meter.setAttribute("aria-valuenow", String(view.percent));
      percent.textContent = `${view.percent}%`;
      percent.hidden = false;
      fill.style.width = `${(view.received * 100) / view.total}%`;
    } else {
      meter.classList.add("indeterminate");
      meter.setAttribute("aria-hidden", "true");
      meter.removeAttribute("aria-valuemin");
      meter.removeAttribute("aria-valuemax");
      meter.removeAttribute("aria-valuenow");
      percent.hidden = true;
      percent.textContent = "";
      fill.style.removeProperty("width");
    }
  }

  source.addEventListener("quillmar-update-progress", render);
  render();
  return render;
}

if (typeof window !== "undefined" && typeof document !== "undefined") mountProgress(document, window);
