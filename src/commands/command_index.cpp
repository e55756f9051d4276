/*
 * Builds the by-length index behind command lookup: the constructor checks each row and files a
 * pointer to it under its name's byte length, and find scans that one group.
 */
#include <algorithm>

#include "commands/command_table.h"

namespace qm::commands {

CommandTable::CommandTable(std::span<const CommandRow> rows) : rows_(rows) {
    for (const CommandRow& row : rows_) {
        const std::string name(row.name);
        if (!row.guard) throw std::logic_error("command " + name + " has no window guard");
        if ((row.sync == nullptr) == (row.async == nullptr))
            throw std::logic_error("command " + name + " needs exactly one body");
        const std::size_t length = row.name.size();
        if (length < shortest_name || length > longest_name || length == 7)
            throw std::logic_error("command " + name + " has a length no command has");
        // Sees only the rows filed so far, so the second of two equal names is the one that
        // throws.
        if (find(row.name)) throw std::logic_error("command " + name + " is registered twice");
        // Points into the caller's array, which must outlive the table.
        by_length_[length].push_back(&row);
    }
}

const CommandRow* CommandTable::find(std::string_view name) const noexcept {
    const std::size_t length = name.size();
    if (length < shortest_name || length > longest_name) return nullptr;
    for (const CommandRow* row : by_length_[length])
        if (row->name == name) return row;
    return nullptr;
}

}  // namespace qm::commands
