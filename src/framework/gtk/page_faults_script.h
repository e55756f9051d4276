#pragma once
// A test-only user script (top frame, document start, before the page's own
// scripts) that keeps what would otherwise go only to a page's console: each
// security-policy refusal, uncaught error, resource that failed to load,
// unhandled promise rejection and console.error call becomes one entry
// {kind, text} in the array window.__quillmarPageFaults, where a test reads
// it back; kind is "policy", "error", "load", "rejection" or "console".
// It only listens: the page's policy stays as served.

#include <string_view>

namespace qm::framework::gtk {

std::string_view page_faults_script();

}  // namespace qm::framework::gtk
