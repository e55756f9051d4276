#include "framework/gtk/page_faults_script.h"

namespace qm::framework::gtk {

namespace {

// Listeners go on window in the capture phase: a page's own handlers cannot
// stop them, and a policy refusal at a detached element still reaches the
// document's listeners through window.
constexpr std::string_view kScript = R"JS((() => {
  "use strict";
  if (window.__quillmarPageFaults) return;
  const faults = [];
  Object.defineProperty(window, "__quillmarPageFaults", { value: faults });
  const add = (kind, text) => { faults.push({ kind, text: String(text).slice(0, 500) }); };
  const describe = (value) => {
    try {
      if (value instanceof Error) return value.name + ": " + value.message;
      return typeof value === "string" ? value : JSON.stringify(value);
    } catch (e) {
      return String(value);
    }
  };
  const where = (file, line) => (file ? " at " + file + ":" + line : "");
  window.addEventListener("securitypolicyviolation", (e) => {
    add("policy", (e.effectiveDirective || e.violatedDirective) + " refused " + (e.blockedURI || "inline") +
        where(e.sourceFile, e.lineNumber));
  }, true);
  window.addEventListener("error", (e) => {
    const target = e.target;
    if (target && target !== window && target.tagName) {
      add("load", target.tagName.toLowerCase() + " did not load: " + (target.src || target.href || ""));
    } else {
      add("error", (e.error ? describe(e.error) : e.message) + where(e.filename, e.lineno));
    }
  }, true);
  window.addEventListener("unhandledrejection", (e) => { add("rejection", describe(e.reason)); }, true);
  const original = console.error;
  console.error = function (...args) {
    add("console", args.map(describe).join(" "));
    return original.apply(this, args);
  };
})();
)JS";

}  // namespace

// The view refers to a literal, so it stays valid for the whole run and the caller has nothing to
// free.
std::string_view page_faults_script() { return kScript; }

}  // namespace qm::framework::gtk
