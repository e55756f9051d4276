#pragma once
// The rows of a table that this machine cannot make (a mount namespace, a
// flag the file system or the user may not set), noted as the table runs
// and told at its end as the test's skip, naming each: a test whose rows did
// not all run never passes as if they had.
//
//   RowsNotRun not_run;
//   ... not_run.add(c.name, "no mount namespace of its own can be made here");
//   if (not_run) GTEST_SKIP() << not_run;   // after the rows that ran

#include <ostream>
#include <string>
#include <vector>

namespace qm::testing {

class RowsNotRun {
public:
    void add(const std::string& row, const std::string& why) { rows_.push_back(row + " (" + why + ")"); }
    explicit operator bool() const { return !rows_.empty(); }
    friend std::ostream& operator<<(std::ostream& out, const RowsNotRun& not_run) {
        out << "rows that cannot run here did not run:";
        for (const std::string& row : not_run.rows_) out << "\n  " << row;
        return out;
    }

private:
    std::vector<std::string> rows_;
};

}  // namespace qm::testing
