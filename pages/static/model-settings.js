// The model settings window: the model services of the local home, their
// chosen models and the default one. The whole edit lives here until one
// model_settings_save; on success the native side closes the window.
import { invoke } from "./desktop-bridge.js";

const profileLimit = 20;
const MANUAL_MODEL_BYTES = 256;

// Public base addresses of the presets, in catalog order. They are data: the
// page never contacts them itself.
const presets = [
  { id: "openai", group: "cloud", label: "OpenAI", base: "https://api.openai.com/v1", search: "OpenAI API GPT platform.openai.com" },
  { id: "deepseek", group: "cloud", label: "DeepSeek", base: "https://api.deepseek.com/v1", search: "深度求索 platform.deepseek.com" },
  { id: "xiaomi-mimo", group: "cloud", label: "小米 MiMo", base: "https://api.xiaomimimo.com/v1", search: "Xiaomi MiMo 米莫 platform.xiaomimimo.com" },
  {
    id: "xiaomi-mimo-token-plan",
    group: "cloud",
    label: "小米 MiMo Token Plan",
    base: "https://token-plan.xiaomimimo.com/v1",
    search: "Xiaomi MiMo 米莫 套餐 订阅 platform.xiaomimimo.com",
  },
  { id: "ollama", group: "local", label: "Ollama", base: "http://127.0.0.1:11434/v1", search: "ollama.com localhost" },
  { id: "lm-studio", group: "local", label: "LM Studio", base: "http://127.0.0.1:1234/v1", search: "lmstudio.ai localhost" },
  { id: "omlx", group: "local", label: "oMLX", base: "http://127.0.0.1:8000/v1", search: "MLX 苹果芯片 localhost" },
  { id: "custom", group: "custom", label: "自定义服务", base: "", search: "" },
];
const customPreset = presets.at(-1);
const presetById = (id) => presets.find((preset) => preset.id === id);

const $ = (id) => document.getElementById(id);
const shown = (error, fallback) => (typeof error === "string" ? error : fallback);
const utf8Length = (value) => new TextEncoder().encode(value).length;

const loadingLine = $("loading");
const retryButton = $("retry");
const form = $("model-form");
const savedModels = $("saved-models");
const profileList = $("profiles");
const providers = $("providers");
const search = $("provider-search");
const filterButtons = [...document.querySelectorAll("[data-filter]")];
const backToService = $("back-to-service");
const providerEmpty = $("provider-empty");
const groupBoxes = { cloud: $("cloud-group"), local: $("local-group") };
const presetBoxes = { custom: $("custom-presets"), cloud: $("cloud-presets"), local: $("local-presets") };
const modelFields = $("model-fields");
const title = $("selected-service-title");
const changeService = $("change-service");
const baseUrlField = $("base-url");
const apiKeyField = $("api-key");
const keyState = $("key-state");
const clearKeyLabel = $("clear-key-label");
const clearKeyBox = $("clear-key");
const fetchButton = $("fetch-models");
const manualToggle = $("toggle-manual-model");
const listStatus = $("model-list-status");
const manualField = $("manual-model-field");
const modelField = $("model");
const optionsField = $("model-options-field");
const optionsTitle = $("model-options-title");
const selectionStatus = $("model-selection-status");
const optionList = $("model-options");
const modelActions = $("model-actions");
const removeButton = $("remove");
const footer = form.querySelector("footer");
const defaultField = $("default-model-field");
const defaultSelect = $("default-model");
const statusLine = $("status");
const addButton = $("add");
const saveButton = $("save");

let services = new Map();
let selectedId = null;
let defaultId = null;
let hadSavedProfiles = false;
let saving = false;
let browsing = false;
let serviceFilter = "all";

// --- addresses --------------------------------------------------------------

// The origin a stored key belongs to, or null when the text is not a plain
// http(s) address without account, query or fragment.
function keyOrigin(value) {
  const text = value.trim();
  const match = /^https?:\/\/([^/?#]+)(?:\/|$)/i.exec(text);
  if (!match) return null;
  const authority = match[1];
  if (/[@%]/.test(authority) || authority.endsWith(":")) return null;
  if (/[\s\u0000-\u001f\u007f\\?#]/u.test(text)) return null;
  if (/%(?![0-9a-f]{2})/i.test(text)) return null;
  try {
    return new URL(text).origin;
  } catch {
    return null;
  }
}

// A service on this computer that may be used without a key.
function keylessLocal(value) {
  if (keyOrigin(value) === null) return false;
  const match = /^https?:\/\/(?:localhost|127\.0\.0\.1)(?::([1-9][0-9]{0,4}))?(\/[^%?#]*)?$/i.exec(value.trim());
  return match !== null && (match[1] === undefined || Number(match[1]) <= 65535);
}

function matchingPreset(value) {
  const text = value.trim().replace(/\/$/, "");
  return presets.find((preset) => preset.base !== "" && preset.base === text) ?? customPreset;
}

function serviceLabel(value) {
  const text = value.trim();
  if (text === "") return "";
  const preset = matchingPreset(text);
  if (preset === customPreset && keyOrigin(text) !== null) return new URL(text).host;
  return preset.label;
}

function serviceDisplayLabel(service) {
  const label = serviceLabel(service.baseUrl) || "新服务";
  const namesakes = [...services.values()]
    .filter((other) => (serviceLabel(other.baseUrl) || "新服务") === label)
    .map((other) => other.id)
    .sort((a, b) => a.localeCompare(b));
  if (namesakes.length < 2) return label;
  return `配置 ${namesakes.indexOf(service.id) + 1} · ${label}`;
}

// --- services ---------------------------------------------------------------

function newId() {
  const bytes = crypto.getRandomValues(new Uint8Array(12));
  return [...bytes].map((byte) => byte.toString(16).padStart(2, "0")).join("");
}

function newService() {
  return {
    id: newId(),
    baseUrl: "",
    apiKey: "",
    clearKey: false,
    hasKey: false,
    credentialId: null,
    originalOrigin: null,
    preset: "",
    models: new Map(),
    manualOpen: false,
    manualValue: "",
    lookup: null,
  };
}

function storedService(id, baseUrl, hasKey) {
  return {
    ...newService(),
    id,
    baseUrl,
    hasKey,
    credentialId: id,
    originalOrigin: keyOrigin(baseUrl),
    preset: matchingPreset(baseUrl).id,
  };
}

const current = () => services.get(selectedId);
const ticked = (service) => [...service.models.values()].filter((model) => model.selected);
const tickedCount = () => [...services.values()].reduce((sum, service) => sum + ticked(service).length, 0);
const hasManualText = (service) => service.manualValue.trim() !== "";

// A stored key is offered only to the origin it was saved for.
function credentialProfileId(service) {
  if (service.originalOrigin !== null && service.originalOrigin === keyOrigin(service.baseUrl)) return service.credentialId;
  return null;
}

const canKeepKey = (service) => service.hasKey && credentialProfileId(service) !== null;

// Returns whether the origin changed; a changed origin drops the typed key.
function changeAddress(service, next) {
  const before = keyOrigin(service.baseUrl);
  const changed = before === null || before !== keyOrigin(next);
  if (changed) {
    service.apiKey = "";
    service.clearKey = false;
    if (service.id === selectedId) apiKeyField.value = "";
  }
  if (service.baseUrl.trim() !== next.trim()) service.lookup = null;
  service.baseUrl = next;
  return changed;
}

// --- status line and problems -----------------------------------------------

function say(message, error = false) {
  statusLine.textContent = message;
  if (error) statusLine.dataset.error = "true";
  else delete statusLine.dataset.error;
}

function showProblem(field, message) {
  say(message, true);
  field.setAttribute("aria-invalid", "true");
  field.focus();
}

const unmark = (field) => field.removeAttribute("aria-invalid");

function connectionIssue(service) {
  if (keyOrigin(service.baseUrl) === null)
    return { field: baseUrlField, message: "请填写完整的 HTTP 或 HTTPS 地址，地址不能包含账号、密码、查询参数或片段。" };
  if (!keylessLocal(service.baseUrl) && !canKeepKey(service) && service.apiKey.trim() === "")
    return { field: apiKeyField, message: "请填写此服务的 API Key。" };
  return null;
}

function problemOf(service) {
  if (!service.preset) return { field: search, message: "请选择服务。" };
  const issue = connectionIssue(service);
  if (issue) return issue;
  const chosen = ticked(service);
  if (chosen.length === 0 || chosen.some((model) => model.model.trim() === ""))
    return { field: fetchButton, message: "请勾选至少一个有效模型，或手动添加模型 ID。" };
  return null;
}

// Shows the service's first problem, bringing its fields on screen first.
function validate(service) {
  const problem = problemOf(service);
  if (!problem) return true;
  if (service.id !== selectedId || browsing) selectService(service.id);
  showProblem(problem.field, problem.message);
  return false;
}

// --- drawing ----------------------------------------------------------------

function element(tag, className, content) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (content !== undefined) node.textContent = content;
  return node;
}

const normalise = (value) => value.normalize("NFKC").toLowerCase().replace(/\s/gu, "");

function renderCatalog() {
  const service = current();
  const query = normalise(search.value);
  let shownCount = 0;
  const visibleIn = { cloud: 0, local: 0 };
  for (const button of document.querySelectorAll(".preset")) {
    const preset = presetById(button.dataset.preset);
    let visible = true;
    if (preset !== customPreset) {
      const inFilter = serviceFilter === "all" || serviceFilter === preset.group;
      visible = inFilter && [preset.id, preset.label, preset.base, preset.search].some((value) => normalise(value).includes(query));
      if (visible) {
        shownCount += 1;
        visibleIn[preset.group] += 1;
      }
    }
    button.hidden = !visible;
    if (service && service.preset === preset.id) button.setAttribute("aria-current", "true");
    else button.removeAttribute("aria-current");
  }
  for (const [group, box] of Object.entries(groupBoxes)) box.hidden = visibleIn[group] === 0;
  providerEmpty.hidden = shownCount !== 0;
  for (const button of filterButtons) button.setAttribute("aria-pressed", String(button.dataset.filter === serviceFilter));
}

function updateKeyField() {
  const service = current();
  const local = keylessLocal(service.baseUrl);
  const keepable = canKeepKey(service);
  const clearable = keepable && local;
  clearKeyLabel.hidden = !clearable;
  clearKeyBox.disabled = !clearable || saving;
  clearKeyBox.checked = service.clearKey;
  apiKeyField.disabled = saving || service.clearKey;
  if (local || keepable) apiKeyField.removeAttribute("aria-required");
  else apiKeyField.setAttribute("aria-required", "true");
  apiKeyField.placeholder = keepable ? "留空保留已保存的密钥" : local ? "无需鉴权时可留空" : "填写此服务的 API Key";
  if (service.clearKey) keyState.textContent = "保存时会清除此服务的密钥。";
  else if (keepable) keyState.textContent = "此服务已有密钥。填写新密钥可替换。";
  else if (service.hasKey) keyState.textContent = "服务地址已变更。旧密钥不会发送到新地址。";
  else keyState.textContent = "";
}

function renderSelectionCount() {
  selectionStatus.textContent = `已勾选 ${ticked(current()).length} 个模型`;
}

function renderModelOptions() {
  const service = current();
  const names = new Set([...service.models.values()].map((model) => model.model));
  const offered = [...service.models.values()];
  for (const name of service.lookup?.models ?? []) {
    if (names.has(name)) continue;
    names.add(name);
    offered.push({ id: null, model: name, selected: false });
  }
  optionsField.hidden = offered.length === 0;
  optionList.replaceChildren(
    ...offered.map((model) => {
      const row = element("li", "model-option");
      const label = element("label", "check");
      const box = element("input");
      box.type = "checkbox";
      box.checked = model.selected;
      box.addEventListener("change", () => selectModel(service, model, box.checked, box));
      label.append(box, element("span", "", model.model));
      row.append(label);
      return row;
    }),
  );
  renderSelectionCount();
}

function renderModelPicker() {
  const service = current();
  const loading = service.lookup?.state === "loading";
  if (saving || loading) fetchButton.setAttribute("aria-disabled", "true");
  else fetchButton.removeAttribute("aria-disabled");
  fetchButton.textContent = loading ? "正在获取…" : "获取模型";
  listStatus.textContent = service.lookup?.message ?? "获取服务的模型列表，或手动添加模型 ID。";
  if (service.lookup?.state === "error") listStatus.dataset.error = "true";
  else delete listStatus.dataset.error;
  manualField.hidden = !service.manualOpen;
  manualToggle.setAttribute("aria-expanded", String(service.manualOpen));
  manualToggle.textContent = service.manualOpen ? "收起手动添加" : "手动添加模型 ID";
  renderModelOptions();
}

function allTicked() {
  return [...services.values()].flatMap((service) => ticked(service).map((model) => ({ service, model })));
}

function renderDefaultPicker() {
  const chosen = allTicked();
  if (chosen.length === 1) defaultId = chosen[0].model.id;
  else if (!chosen.some(({ model }) => model.id === defaultId)) defaultId = null;
  defaultField.hidden = browsing || chosen.length === 0;
  defaultSelect.disabled = saving;
  const placeholder = element("option", "", "选择默认模型");
  placeholder.value = "";
  placeholder.disabled = true;
  defaultSelect.replaceChildren(
    placeholder,
    ...chosen.map(({ service, model }) => {
      const option = element("option", "", `${model.model} · ${serviceDisplayLabel(service)}`);
      option.value = model.id;
      return option;
    }),
  );
  defaultSelect.value = defaultId ?? "";
}

const profileButton = (id) => [...profileList.children].find((button) => button.dataset.id === id);

function renderProfiles() {
  savedModels.hidden = !hadSavedProfiles && services.size === 1;
  profileList.replaceChildren(
    ...[...services.values()].map((service) => {
      const button = element("button", "profile");
      button.type = "button";
      button.dataset.id = service.id;
      button.disabled = saving;
      button.title = service.baseUrl;
      if (service.id === selectedId) button.setAttribute("aria-current", "true");
      const chosen = ticked(service);
      const summary = `${chosen.length} 个模型${chosen.some((model) => model.id === defaultId) ? " · 含默认" : ""}`;
      button.append(element("span", "profile-label", serviceDisplayLabel(service)), element("span", "profile-summary", summary));
      button.addEventListener("click", () => {
        if (saving) return;
        selectService(service.id);
        profileButton(service.id)?.focus();
      });
      return button;
    }),
  );
}

function renderAddButton() {
  const atLimit = tickedCount() >= profileLimit;
  addButton.disabled = saving || browsing || atLimit;
  addButton.textContent = atLimit ? `最多可配置 ${profileLimit} 个模型` : "添加服务";
}

function updateControls() {
  const service = current();
  providers.hidden = !browsing;
  modelFields.hidden = browsing;
  footer.hidden = browsing;
  providers.disabled = saving;
  modelFields.disabled = saving;
  title.textContent = presetById(service.preset)?.label ?? "";
  backToService.hidden = !service.preset;
  modelActions.hidden = services.size <= 1;
  removeButton.textContent = service.credentialId !== null ? "移除此服务" : "取消添加";
  removeButton.disabled = saving;
  saveButton.disabled = saving || browsing;
  renderAddButton();
  renderCatalog();
  renderModelPicker();
  renderDefaultPicker();
  updateKeyField();
}

function selectService(id) {
  const previous = current();
  if (previous && previous.id !== id && previous.lookup?.state === "loading") previous.lookup = null;
  selectedId = id;
  const service = current();
  browsing = !service.preset;
  baseUrlField.value = service.baseUrl;
  apiKeyField.value = service.apiKey;
  modelField.value = service.manualValue;
  for (const field of [baseUrlField, apiKeyField, modelField]) unmark(field);
  say("");
  updateControls();
  renderProfiles();
}

// --- models -----------------------------------------------------------------

// Ticks or unticks one model; refuses a tick past the limit.
function selectModel(service, model, selected, box) {
  if (selected && !model.selected && tickedCount() >= profileLimit) {
    say(`最多可配置 ${profileLimit} 个模型，请先取消勾选其他模型。`, true);
    if (box) box.checked = model.selected;
    return false;
  }
  if (model.id === null) {
    model.id = newId();
    service.models.set(model.id, model);
  }
  model.selected = selected;
  say("");
  renderSelectionCount();
  renderDefaultPicker();
  renderProfiles();
  renderAddButton();
  return true;
}

function addManualModel(service) {
  const name = service.manualValue.trim();
  if (name === "" || utf8Length(name) > MANUAL_MODEL_BYTES) {
    service.manualOpen = true;
    renderModelPicker();
    showProblem(modelField, "请填写有效的模型 ID。");
    return false;
  }
  const model = [...service.models.values()].find((entry) => entry.model === name) ?? { id: null, model: name, selected: false };
  if (!selectModel(service, model, true)) return false;
  service.manualValue = "";
  modelField.value = "";
  unmark(modelField);
  renderModelOptions();
  return true;
}

async function fetchModels() {
  const service = current();
  if (saving || browsing || service.lookup?.state === "loading") return;
  const issue = connectionIssue(service);
  if (issue) {
    showProblem(issue.field, issue.message);
    return;
  }
  say("");
  const lookup = { state: "loading", message: "正在读取服务的模型列表…", models: service.lookup?.models ?? [] };
  service.lookup = lookup;
  renderModelPicker();
  let outcome;
  try {
    const reply = await invoke("model_settings_list_models", {
      input: {
        id: credentialProfileId(service) ?? service.id,
        baseUrl: service.baseUrl.trim(),
        apiKey: service.apiKey,
        clearKey: service.clearKey,
      },
    });
    const names = reply?.models;
    if (!Array.isArray(names) || !names.every((name) => typeof name === "string"))
      throw new TypeError("model_settings_list_models answered without a list of names");
    const message = names.length === 0 ? "服务没有返回模型。你可以手动添加模型 ID。" : `已获取 ${names.length} 个模型。`;
    outcome = { state: "ready", message, models: names };
  } catch (error) {
    outcome = { state: "error", message: shown(error, "无法获取模型列表。你可以重试或手动添加模型 ID。"), models: lookup.models };
  }
  // A reply for a lookup that was dropped or replaced meanwhile is stale.
  if (selectedId !== service.id || service.lookup !== lookup) return;
  service.lookup = outcome;
  if (outcome.models.length === 0) service.manualOpen = true;
  renderModelPicker();
  if (outcome.state === "ready" && outcome.models.length > 0 && document.activeElement === fetchButton)
    optionsTitle.scrollIntoView({ block: "nearest" });
}

// --- handlers ---------------------------------------------------------------

function choosePreset(preset) {
  const service = current();
  if (preset.id !== service.preset) {
    if (changeAddress(service, preset.base)) {
      service.models = new Map();
      service.manualValue = "";
    }
    service.preset = preset.id;
  }
  selectService(service.id);
  title.focus();
}

function addService() {
  if (saving || browsing || tickedCount() >= profileLimit) return;
  const service = current();
  if (hasManualText(service) && !addManualModel(service)) return;
  if (!validate(service)) return;
  search.value = "";
  serviceFilter = "all";
  const created = newService();
  services.set(created.id, created);
  selectService(created.id);
  search.focus();
}

function removeService() {
  if (saving || services.size <= 1) return;
  const removed = current();
  services.delete(removed.id);
  const next = [...services.values()].find((service) => ticked(service).some((model) => model.id === defaultId)) ?? services.values().next().value;
  selectService(next.id);
  profileButton(next.id)?.focus();
  say(removed.credentialId !== null ? "已移除此服务，保存后生效。" : "已取消添加服务。");
}

function payload(service) {
  return {
    baseUrl: service.baseUrl.trim(),
    apiKey: service.apiKey,
    clearKey: service.clearKey,
    credentialProfileId: credentialProfileId(service),
    models: ticked(service).map((model) => ({ id: model.id, model: model.model.trim() })),
  };
}

async function save() {
  if (saving || browsing) return;
  const shownService = current();
  if (hasManualText(shownService) && !addManualModel(shownService)) return;
  for (const service of services.values()) {
    if (!validate(service)) return;
    if (hasManualText(service)) {
      if (service.id !== selectedId || browsing) selectService(service.id);
      service.manualOpen = true;
      renderModelPicker();
      showProblem(modelField, "请添加已填写的模型 ID，或清空后再保存。");
      return;
    }
  }
  if (defaultId === null) {
    showProblem(defaultSelect, "请选择一个本机默认模型。");
    return;
  }
  saving = true;
  if (shownService.lookup?.state === "loading") shownService.lookup = null;
  updateControls();
  renderProfiles();
  say("正在保存模型配置…");
  try {
    await invoke("model_settings_save", { input: { services: [...services.values()].map(payload), defaultId } });
    // On success the window is closed by the native side; stay as we are.
  } catch (error) {
    saving = false;
    updateControls();
    renderProfiles();
    say(shown(error, "保存失败，请重试。"), true);
    saveButton.focus();
  }
}

function connectHandlers() {
  for (const preset of presets) {
    const button = element("button", "preset");
    button.type = "button";
    button.dataset.preset = preset.id;
    button.setAttribute("aria-label", preset.label);
    const hint = preset === customPreset ? "手动填写兼容 OpenAI 的地址" : new URL(preset.base).host;
    button.append(element("span", "preset-label", preset.label), element("span", "preset-hint", hint));
    button.addEventListener("click", () => choosePreset(preset));
    presetBoxes[preset.group].append(button);
  }

  search.addEventListener("input", renderCatalog);
  search.addEventListener("keydown", (event) => {
    if (event.key === "Enter") event.preventDefault();
  });
  for (const button of filterButtons)
    button.addEventListener("click", () => {
      serviceFilter = button.dataset.filter;
      renderCatalog();
    });
  backToService.addEventListener("click", () => {
    browsing = false;
    updateControls();
    changeService.focus();
  });
  changeService.addEventListener("click", () => {
    const service = current();
    if (service.lookup?.state === "loading") service.lookup = null;
    browsing = true;
    say("");
    updateControls();
    search.focus();
  });

  baseUrlField.addEventListener("input", () => {
    const service = current();
    const hadTypedKey = service.apiKey !== "";
    const changed = changeAddress(service, baseUrlField.value);
    unmark(baseUrlField);
    if (hadTypedKey && changed) say("服务地址已变更，请重新填写 API Key。");
    else say("");
    renderProfiles();
    renderDefaultPicker();
    renderModelPicker();
    updateKeyField();
  });
  apiKeyField.addEventListener("input", () => {
    const service = current();
    service.apiKey = apiKeyField.value;
    service.lookup = null;
    renderModelPicker();
    unmark(apiKeyField);
    say("");
  });
  clearKeyBox.addEventListener("change", () => {
    const service = current();
    service.clearKey = clearKeyBox.checked;
    service.apiKey = "";
    apiKeyField.value = "";
    service.lookup = null;
    renderModelPicker();
    updateKeyField();
  });

  fetchButton.addEventListener("click", fetchModels);
  manualToggle.addEventListener("click", () => {
    const service = current();
    service.manualOpen = !service.manualOpen;
    renderModelPicker();
    if (service.manualOpen) modelField.focus();
  });
  modelField.addEventListener("input", () => {
    current().manualValue = modelField.value;
  });
  modelField.addEventListener("keydown", (event) => {
    if (event.key !== "Enter") return;
    event.preventDefault();
    if (event.isComposing || event.keyCode === 229) return;
    addManualModel(current());
  });
  $("add-manual-model").addEventListener("click", () => {
    if (addManualModel(current())) modelField.focus();
  });

  defaultSelect.addEventListener("change", () => {
    defaultId = defaultSelect.value === "" ? null : defaultSelect.value;
    unmark(defaultSelect);
    say("");
    renderProfiles();
  });
  addButton.addEventListener("click", addService);
  removeButton.addEventListener("click", removeService);
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    save();
  });
  retryButton.addEventListener("click", load);
}

// --- loading ----------------------------------------------------------------

async function load() {
  retryButton.hidden = true;
  loadingLine.hidden = false;
  loadingLine.textContent = "正在读取模型配置…";
  let profiles;
  let storedDefault;
  try {
    const view = await invoke("model_settings_get");
    profiles = view.profiles;
    storedDefault = view.defaultId ?? null;
    if (!Array.isArray(profiles)) throw new TypeError("model_settings_get answered without profiles");
  } catch {
    loadingLine.textContent = "暂时无法读取模型配置。";
    retryButton.hidden = false;
    return;
  }
  services = new Map();
  hadSavedProfiles = profiles.length > 0;
  defaultId = storedDefault;
  for (const profile of profiles) {
    const serviceId = profile.serviceId ?? profile.id;
    let service = services.get(serviceId);
    if (!service) {
      service = storedService(serviceId, String(profile.baseUrl ?? ""), profile.hasKey === true);
      services.set(serviceId, service);
    }
    if (typeof profile.model === "string" && profile.model.trim() !== "")
      service.models.set(profile.id, { id: profile.id, model: profile.model, selected: true });
  }
  const first =
    [...services.values()].find((service) => service.models.get(defaultId)?.selected) ??
    services.get(defaultId) ??
    services.values().next().value;
  let shownService = first;
  if (!shownService) {
    shownService = newService();
    services.set(shownService.id, shownService);
  }
  loadingLine.hidden = true;
  form.hidden = false;
  selectService(shownService.id);
}

connectHandlers();
await load();
