#include "connector/home_origin.h"

#include "net/server_url.h"
#include "net/url.h"
#include "platform/text.h"

namespace qm::connector {

std::expected<HomeOrigin, std::string> check_home_origin(std::string_view text,
                                                         const std::optional<std::string>& local_service_origin) {
    if (text.size() > 2048) return std::unexpected("家的地址过长");
    const std::string_view trimmed = platform::trim_white_space(text);
    auto url = net::Url::parse(trimmed);
    if (!url) return std::unexpected("请填写完整的家的 HTTPS 地址");
    const bool bare_path = url->path.empty() || (url->path == "/" && !url->opaque_path);
    if (!url->username.empty() || !url->password.empty() || url->query || url->fragment || !bare_path)
        return std::unexpected("家的地址不能包含账号、密码、路径或查询参数");
    auto origin = net::normalize_server_url(url->href());
    if (!origin) return std::unexpected("请使用有效的 HTTPS 地址");
    if (url->scheme == "https") return HomeOrigin{*origin, false};
    const bool loopback_address = url->host && (*url->host == "127.0.0.1" || *url->host == "[::1]");
    if (loopback_address && local_service_origin && *local_service_origin == *origin) return HomeOrigin{*origin, true};
    return std::unexpected("明文连接仅限本 App 当前启动并核对的本机服务；其它家请使用 HTTPS");
}

}  // namespace qm::connector
