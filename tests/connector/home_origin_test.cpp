// The address check of every connection to a home.

#include <gtest/gtest.h>

#include "connector/home_origin.h"

namespace qm::connector {
namespace {

// Runs one table of addresses through the check and compares the whole result, either the
// normalised origin with its flag or the exact refusal. Each row is independent and brings its own
// optional local address, the one that plain HTTP is measured against.
TEST(HomeOrigin, AcceptedFormsAndRefusalsInOrder) {
    const std::string bad_parts = "家的地址不能包含账号、密码、路径或查询参数";
    const std::string plain_http = "明文连接仅限本 App 当前启动并核对的本机服务；其它家请使用 HTTPS";
    // Plain HTTP passes only on a match with this address: port 4101 is refused against 4100, and
    // so is the right port when no local address is given. A localhost name is refused even when
    // both sides are equal, while [::1] is accepted.
    const std::optional<std::string> local = "http://127.0.0.1:4100";
    struct Case {
        std::string text;
        std::optional<std::string> local;
        std::expected<HomeOrigin, std::string> result;
    };
    // Normalising lowers the host's case and drops port 443, a lone final slash and outer blanks.
    // Length is measured before trimming: the address has 20 characters, so 2028 blanks make 2048
    // and pass, while 2029 make 2049 and fail.
    const Case cases[] = {
        {"https://Home.Example:443/", std::nullopt, HomeOrigin{"https://home.example", false}},
        {"  https://home.example:8443  ", std::nullopt, HomeOrigin{"https://home.example:8443", false}},
        {"https://home.example?", std::nullopt, std::unexpected(bad_parts)},
        {"https://home.example#", std::nullopt, std::unexpected(bad_parts)},
        {"https://home.example/x", std::nullopt, std::unexpected(bad_parts)},
        {"https://ada@home.example", std::nullopt, std::unexpected(bad_parts)},
        {"https://:pw@home.example", std::nullopt, std::unexpected(bad_parts)},
        {"home.example", std::nullopt, std::unexpected(std::string("请填写完整的家的 HTTPS 地址"))},
        {"ftp://home.example", std::nullopt, std::unexpected(std::string("请使用有效的 HTTPS 地址"))},
        {"http://home.example", std::nullopt, std::unexpected(std::string("请使用有效的 HTTPS 地址"))},
        {"http://127.0.0.1:4100", local, HomeOrigin{"http://127.0.0.1:4100", true}},
        {"http://127.0.0.1:4100/", local, HomeOrigin{"http://127.0.0.1:4100", true}},
        {"http://127.0.0.1:4100", std::nullopt, std::unexpected(plain_http)},
        {"http://127.0.0.1:4101", local, std::unexpected(plain_http)},
        {"http://localhost:4100", std::optional<std::string>("http://localhost:4100"), std::unexpected(plain_http)},
        {"http://[::1]:4100", std::optional<std::string>("http://[::1]:4100"), HomeOrigin{"http://[::1]:4100", true}},
        {std::string(2049, ' ') , std::nullopt, std::unexpected(std::string("家的地址过长"))},
        {"https://home.example" + std::string(2029, ' '), std::nullopt, std::unexpected(std::string("家的地址过长"))},
        {"https://home.example" + std::string(2028, ' '), std::nullopt, HomeOrigin{"https://home.example", false}},
    };
    for (const auto& c : cases) EXPECT_EQ(check_home_origin(c.text, c.local), c.result) << "[" << c.text << "]";
}

}  // namespace
}  // namespace qm::connector
