#pragma once
// backend.json: a developer's description of the backend to run instead of
// the installed runtime.

#include <optional>
#include <string>
#include <string_view>

#include "records/binding.h"

namespace qm::records {

// Each key counts only when it holds text; any other value there is as good
// as absent, and other keys are the developer's own. Nothing is required
// here: each caller checks what it needs.
struct BackendJson {
    std::optional<std::string> python;
    std::optional<std::string> source;
    std::optional<std::string> env_file;
    friend bool operator==(const BackendJson&, const BackendJson&) = default;
};

template <>
struct RecordTraits<BackendJson> {
    static const RecordTable<BackendJson>& table();
};

// The keys of backend.json's text. Text that is not one JSON object, or that
// gives a key twice, names none of them.
BackendJson parse_backend_json(std::string_view text);

}  // namespace qm::records
