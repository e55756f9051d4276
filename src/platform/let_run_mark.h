#pragma once
// The environment variable that marks a child let run on at exit (see
// subreaper.h). Its value is the run's own, so no other program's mark, nor
// an earlier run's, counts; spawn() never passes on a mark inherited from
// whoever started us. A leaf, so that spawn() can drop the mark without
// reaching up to the exit's code.

#include <string_view>

namespace qm::platform {

inline constexpr std::string_view let_run_variable = "QUILLMAR_LET_RUN";

}  // namespace qm::platform
