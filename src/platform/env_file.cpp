#include "platform/env_file.h"

#include <optional>

namespace qm::platform {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_key_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9') || c == '.'; }

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {
        if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    }

    std::vector<EnvFileItem> run() {
        std::vector<EnvFileItem> items;
        while (pos_ < text_.size()) {
            const std::size_t key_line = line_;
            const std::size_t line_end = physical_line_end(pos_);
            auto item = entry(line_end);
            if (item && item->has_value() && item->value().value.find('\0') != std::string::npos)
                item = std::unexpected(EnvFileError{key_line, "value contains a NUL byte"});
            if (item && !item->has_value()) {
                // A malformed entry spoils only its own line: go on with the next one,
                // even when a quote had run on over later lines.
                pos_ = next_line_start(line_end);
                line_ = key_line + 1;
            } else {
                pos_ = next_line_start(physical_line_end(pos_));
                line_ += 1;
            }
            if (item) items.push_back(std::move(*item));
        }
        return items;
    }

private:
    // A line ends at a line feed, a carriage return before one, or a
    // carriage return alone (as old editors end lines).
    std::size_t physical_line_end(std::size_t from) const {
        const auto end = text_.find_first_of("\r\n", from);
        return end == std::string_view::npos ? text_.size() : end;
    }

    // Where the line after a line end found above begins.
    std::size_t next_line_start(std::size_t line_end) const {
        if (line_end < text_.size() && text_[line_end] == '\r' && line_end + 1 < text_.size() &&
            text_[line_end + 1] == '\n')
            return line_end + 2;
        return line_end + 1;
    }

    std::unexpected<EnvFileError> error(std::size_t line, std::string message) const {
        return std::unexpected(EnvFileError{line, std::move(message)});
    }

    void skip_blanks(std::size_t limit) {
        while (pos_ < limit && is_blank(text_[pos_])) ++pos_;
    }

    // One entry starting at pos_. Nothing for a blank or comment line. On return
    // pos_ is inside (or at the end of) the last physical line the entry used.
    std::optional<EnvFileItem> entry(std::size_t end) {
        const std::size_t key_line = line_;
        skip_blanks(end);
        if (pos_ >= end || text_[pos_] == '#') return std::nullopt;

        if (text_.substr(pos_).starts_with("export") && pos_ + 6 < end && is_blank(text_[pos_ + 6])) {
            pos_ += 6;
            skip_blanks(end);
        }
        const std::size_t key_start = pos_;
        if (pos_ < end && is_key_start(text_[pos_])) {
            while (pos_ < end && is_key_char(text_[pos_])) ++pos_;
        }
        if (pos_ == key_start) return error(key_line, "invalid key");
        std::string key(text_.substr(key_start, pos_ - key_start));
        skip_blanks(end);
        if (pos_ >= end || text_[pos_] != '=') {
            if (pos_ < end && !is_key_char(text_[pos_])) return error(key_line, "invalid key");
            return error(key_line, "missing '=' after the key");
        }
        ++pos_;
        skip_blanks(end);

        std::string value;
        if (pos_ < end && (text_[pos_] == '"' || text_[pos_] == '\'')) {
            const char quote = text_[pos_++];
            if (!quoted(quote, value)) return error(key_line, "unterminated quoted value");
            // Only blanks and a comment may follow the closing quote.
            const std::size_t rest_end = physical_line_end(pos_);
            skip_blanks(rest_end);
            if (pos_ < rest_end && text_[pos_] != '#') return error(key_line, "unexpected text after the closing quote");
        } else {
            std::size_t stop = pos_;
            while (stop < end && !(text_[stop] == '#' && stop > pos_ && is_blank(text_[stop - 1]))) ++stop;
            while (stop > pos_ && is_blank(text_[stop - 1])) --stop;
            value.assign(text_.substr(pos_, stop - pos_));
            pos_ = end;
        }
        return EnvEntry{std::move(key), std::move(value), key_line};
    }

    // Reads up to the closing quote, which pos_ is left just after.
    bool quoted(char quote, std::string& value) {
        while (pos_ < text_.size()) {
            const char c = text_[pos_++];
            if (c == quote) return true;
            if (c == '\n' || (c == '\r' && (pos_ >= text_.size() || text_[pos_] != '\n'))) ++line_;
            if (c == '\\' && quote == '"' && pos_ < text_.size()) {
                const char next = text_[pos_];
                if (next == '\\' || next == '"' || next == '$' || next == '`') {
                    value.push_back(next);
                    ++pos_;
                    continue;
                }
                if (next == '\n' || next == '\r') {
                    pos_ = next_line_start(pos_);
                    ++line_;
                    continue;
                }
            }
            value.push_back(c);
        }
        return false;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
};

}  // namespace

std::vector<EnvFileItem> parse_env_file(std::string_view text) { return Parser(text).run(); }

std::vector<EnvEntry> env_file_entries(std::string_view text) {
    std::vector<EnvEntry> entries;
    for (auto& item : parse_env_file(text)) {
        if (item) entries.push_back(std::move(*item));
    }
    return entries;
}

}  // namespace qm::platform
