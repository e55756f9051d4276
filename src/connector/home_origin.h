#pragma once
// The address check every connection to a home passes: an https origin, or
// plain http only for the local home this application started and confirmed.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qm::connector {

struct HomeOrigin {
    std::string origin;  // normalised: scheme, "://", lower-case host, ":port" unless default
    bool allow_loopback_http = false;
    friend bool operator==(const HomeOrigin&, const HomeOrigin&) = default;
};

// In this order: at most 2048 bytes ("家的地址过长"); an absolute URL once
// surrounding white space is removed ("请填写完整的家的 HTTPS 地址"); no user
// name, password, query, fragment or path beyond "/" ("家的地址不能包含账号、
// 密码、路径或查询参数"); an address the normaliser accepts ("请使用有效的 HTTPS
// 地址"); https, or http on 127.0.0.1 or [::1] equal to the local service
// origin ("明文连接仅限本 App 当前启动并核对的本机服务；其它家请使用 HTTPS").
std::expected<HomeOrigin, std::string> check_home_origin(std::string_view text,
                                                         const std::optional<std::string>& local_service_origin);

}  // namespace qm::connector
