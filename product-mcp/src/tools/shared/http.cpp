#include "product-mcp/src/tools/shared/http.hpp"

#include "product-mcp/src/json/text.hpp"
#include "product-mcp/src/tools/shared/tool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/async/erased_stream.hpp"
#include "base/random.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdlib>
#include <map>

namespace mcp::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string> ResponseHead::header(std::string_view name) const {
    const std::string lower = ascii_lower(name);
    for (const auto& [k, v] : headers)
        if (ascii_lower(k) == lower) return v;
    return std::nullopt;
}

std::string status_text(unsigned status) {
    auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    std::string text = std::to_string(status) + " ";
    if (reason.empty() || reason == "<unknown-status>")
        text += "<unknown status code>";
    else
        text.append(reason.data(), reason.size());
    return text;
}

std::string header_listing(const Headers& headers) {
    std::string out = "{";
    bool first = true;
    for (const auto& [name, value] : headers) {
        if (!first) out += ", ";
        first = false;
        const std::string lower = ascii_lower(name);
        const bool secret = lower == "set-cookie" || lower == "cookie" || lower == "authorization";
        out += "\"" + lower + "\": \"" + (secret ? std::string("***") : value) + "\"";
    }
    out += "}";
    return out;
}

std::string form_urlencode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        if (!body.empty()) body.push_back('&');
        body += form_urlencode(name);
        body.push_back('=');
        body += form_urlencode(value);
    }
    return body;
}

std::pair<std::string, std::string> cookie_header(std::string_view name, std::string_view value) {
    std::string text(name);
    text.push_back('=');
    text.append(value);
    return {"Cookie", std::move(text)};
}

// ---- Charsets ----

std::optional<std::string> encoding_for_label(std::string_view raw) {
    static const std::map<std::string, std::string, std::less<>> labels = [] {
        std::map<std::string, std::string, std::less<>> m;
        auto add = [&](const char* encoding, std::initializer_list<const char*> names) {
            for (const char* n : names) m[n] = encoding;
        };
        add("UTF-8", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"});
        add("windows-1252", {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
                             "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
                             "us-ascii", "windows-1252", "x-cp1252"});
        add("UTF-16LE", {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"});
        add("UTF-16BE", {"unicodefffe", "utf-16be"});
        add("ISO-8859-2", {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2",
                           "iso_8859-2:1987", "l2", "latin2"});
        add("ISO-8859-5", {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595",
                           "iso_8859-5", "iso_8859-5:1988"});
        add("ISO-8859-7", {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126",
                           "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"});
        add("ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"});
        add("windows-1250", {"cp1250", "windows-1250", "x-cp1250"});
        add("windows-1251", {"cp1251", "windows-1251", "x-cp1251"});
        add("windows-1253", {"cp1253", "windows-1253", "x-cp1253"});
        add("windows-1254", {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599",
                             "iso_8859-9", "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"});
        add("KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"});
        add("KOI8-U", {"koi8-ru", "koi8-u"});
        add("IBM866", {"866", "cp866", "csibm866", "ibm866"});
        add("macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"});
        add("Shift_JIS", {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j",
                          "x-sjis"});
        add("EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"});
        add("EUC-KR", {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987",
                       "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"});
        add("GBK", {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58",
                    "x-gbk"});
        add("GB18030", {"gb18030"});
        add("Big5", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"});
        return m;
    }();
    const std::string label = ascii_lower(trim_unicode(raw));
    auto it = labels.find(label);
    if (it == labels.end()) return std::nullopt;
    return it->second;
}

namespace {

void replacement_callback(const void*, UConverterToUnicodeArgs* args, const char*, int32_t, UConverterCallbackReason reason,
                          UErrorCode* err) {
    if (reason > UCNV_IRREGULAR) return;
    *err = U_ZERO_ERROR;
    const UChar fffd = 0xFFFD;
    ucnv_cbToUWriteUChars(args, &fffd, 1, 0, err);
}

std::string convert_to_utf8(std::string_view bytes, const std::string& encoding) {
    UErrorCode err = U_ZERO_ERROR;
    UConverter* conv = ucnv_open(encoding.c_str(), &err);
    if (U_FAILURE(err)) return std::string(bytes);
    ucnv_setToUCallBack(conv, replacement_callback, nullptr, nullptr, nullptr, &err);
    std::u16string utf16(bytes.size() * 2 + 16, u'\0');
    err = U_ZERO_ERROR;
    int32_t n = ucnv_toUChars(conv, utf16.data(), static_cast<int32_t>(utf16.size()), bytes.data(),
                              static_cast<int32_t>(bytes.size()), &err);
    ucnv_close(conv);
    if (U_FAILURE(err)) return std::string();
    utf16.resize(static_cast<std::size_t>(n));
    std::string out(utf16.size() * 3 + 4, '\0');
    int32_t len = 0;
    err = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, utf16.data(),
                       static_cast<int32_t>(utf16.size()), 0xFFFD, nullptr, &err);
    out.resize(static_cast<std::size_t>(len));
    return out;
}

std::optional<std::string> charset_of(std::string_view content_type) {
    for (unsigned char c : content_type)
        if (!(c == '\t' || (c >= 32 && c <= 126))) return std::nullopt;
    std::size_t pos = content_type.find(';');
    if (pos == std::string_view::npos) return std::nullopt;
    if (trim_unicode(content_type.substr(0, pos)).find('/') == std::string_view::npos) return std::nullopt;
    while (pos != std::string_view::npos) {
        std::size_t next = content_type.find(';', pos + 1);
        std::string_view param = trim_unicode(content_type.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1));
        auto eq = param.find('=');
        if (eq != std::string_view::npos && ascii_lower(trim_unicode(param.substr(0, eq))) == "charset") {
            std::string_view value = trim_unicode(param.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            return std::string(value);
        }
        pos = next;
    }
    return std::nullopt;
}

}  // namespace

std::string decode_reply_text(std::string_view body, std::optional<std::string_view> content_type) {
    std::string encoding = "UTF-8";
    if (body.starts_with("\xEF\xBB\xBF")) {
        body.remove_prefix(3);
    } else if (body.starts_with("\xFF\xFE")) {
        body.remove_prefix(2);
        encoding = "UTF-16LE";
    } else if (body.starts_with("\xFE\xFF")) {
        body.remove_prefix(2);
        encoding = "UTF-16BE";
    } else if (content_type) {
        if (auto label = charset_of(*content_type))
            if (auto e = encoding_for_label(*label)) encoding = *e;
    }
    return convert_to_utf8(body, encoding);
}

// ---- Forms, origins, media types ----

namespace {

std::string quote_form_name(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '"') out += "%22";
        else if (c == '\r') out += "%0D";
        else if (c == '\n') out += "%0A";
        else out.push_back(c);
    }
    return out;
}

std::string random_boundary() {
    // Without random bytes a fixed boundary still works for the parts this
    // client builds (a part holding it would be cut; none is expected).
    return "----quovanta-" + base::random_hex(16).value_or("00000000000000000000000000000000");
}

}  // namespace

std::pair<std::string, std::string> multipart_form(const std::vector<FormPart>& parts) {
    std::string boundary;
    for (;;) {
        boundary = random_boundary();
        bool clash = false;
        for (const auto& p : parts)
            if (p.content.find(boundary) != std::string::npos) clash = true;
        if (!clash) break;
    }
    std::string body;
    for (const auto& p : parts) {
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + quote_form_name(p.name) + "\"";
        if (p.filename) body += "; filename=\"" + quote_form_name(*p.filename) + "\"";
        body += "\r\n";
        if (!p.content_type.empty()) body += "Content-Type: " + p.content_type + "\r\n";
        body += "\r\n";
        body += p.content;
        body += "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return {std::move(body), "multipart/form-data; boundary=" + boundary};
}

std::optional<std::string> origin_of(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::nullopt;
    const std::string scheme = ascii_lower(parsed->scheme());
    if (scheme != "http" && scheme != "https") return std::nullopt;
    if (!parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
    const std::string host = ascii_lower(parsed->encoded_host());
    const std::string port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port())
                                                                            : (scheme == "https" ? "443" : "80");
    return scheme + "://" + host + ":" + port;
}

std::string media_type_for_name(std::string_view file_name) {
    static const std::map<std::string, std::string, std::less<>> types = {
        {"7z", "application/x-7z-compressed"}, {"avi", "video/x-msvideo"},
        {"bmp", "image/bmp"},                  {"css", "text/css"},
        {"csv", "text/csv"},                   {"doc", "application/msword"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"gif", "image/gif"},                  {"gz", "application/gzip"},
        {"htm", "text/html"},                  {"html", "text/html"},
        {"ico", "image/x-icon"},               {"jpeg", "image/jpeg"},
        {"jpg", "image/jpeg"},                 {"js", "text/javascript"},
        {"json", "application/json"},          {"md", "text/markdown"},
        {"mp3", "audio/mpeg"},                 {"mp4", "video/mp4"},
        {"pdf", "application/pdf"},            {"png", "image/png"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"rtf", "application/rtf"},            {"svg", "image/svg+xml"},
        {"tar", "application/x-tar"},          {"tif", "image/tiff"},
        {"tiff", "image/tiff"},                {"txt", "text/plain"},
        {"wav", "audio/wav"},                  {"webp", "image/webp"},
        {"xls", "application/vnd.ms-excel"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"xml", "text/xml"},                   {"zip", "application/zip"},
    };
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == file_name.size()) return "application/octet-stream";
    auto it = types.find(ascii_lower(file_name.substr(dot + 1)));
    return it == types.end() ? "application/octet-stream" : it->second;
}

// ---- The request ----

namespace {

struct Target {
    std::string scheme, host, port, target, host_header;
};

std::expected<Target, Failure> parse_target(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::unexpected(Failure{FailureStage::Send, "invalid URL " + url + ": " + parsed.error().message()});
    Target t;
    t.scheme = ascii_lower(parsed->scheme());
    if (t.scheme != "http" && t.scheme != "https")
        return std::unexpected(Failure{FailureStage::Send, "unsupported URL scheme in " + url});
    t.host = std::string(parsed->encoded_host());
    if (t.host.empty()) return std::unexpected(Failure{FailureStage::Send, "URL without a host: " + url});
    if (t.host.size() > 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
    t.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port())
                                                           : (t.scheme == "https" ? "443" : "80");
    t.target = std::string(parsed->encoded_target());
    if (t.target.empty()) t.target = "/";
    t.host_header = std::string(parsed->encoded_host_and_port());
    return t;
}

// The proxy a request to `t` goes through, from the environment's
// http_proxy / https_proxy / all_proxy (either case, lower first) unless
// no_proxy names its host ("*", a host, or a domain and its subdomains).
// Only http:// proxies (or a bare host:port) are used.
struct Proxy {
    std::string host, port;
};

std::optional<std::string> environment_value(std::string_view lower_name) {
    const std::string lower(lower_name);
    std::string upper = lower;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& name : {lower, upper})
        if (const char* value = std::getenv(name.c_str()); value && *value) return std::string(value);
    return std::nullopt;
}

bool bypasses_proxy(const std::string& host) {
    auto list = environment_value("no_proxy");
    if (!list) return false;
    const std::string name = ascii_lower(host);
    std::string_view rest = *list;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        std::string entry = ascii_lower(trim_unicode(rest.substr(0, comma)));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (entry.front() == '.') entry.erase(0, 1);
        if (name == entry || (name.size() > entry.size() && name.ends_with("." + entry))) return true;
    }
    return false;
}

std::expected<std::optional<Proxy>, Failure> proxy_for(const Target& t) {
    auto value = environment_value(t.scheme == "https" ? "https_proxy" : "http_proxy");
    if (!value) value = environment_value("all_proxy");
    if (!value || bypasses_proxy(t.host)) return std::optional<Proxy>{};
    std::string text = *value;
    if (text.find("://") == std::string::npos) text = "http://" + text;
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed || ascii_lower(parsed->scheme()) != "http" || parsed->encoded_host().empty())
        return std::unexpected(Failure{FailureStage::Send, "unsupported proxy " + *value});
    Proxy proxy{std::string(parsed->encoded_host()), parsed->has_port() ? std::string(parsed->port()) : std::string("80")};
    if (proxy.host.size() > 2 && proxy.host.front() == '[') proxy.host = proxy.host.substr(1, proxy.host.size() - 2);
    return std::optional<Proxy>(std::move(proxy));
}

template <typename Stream>
void arm(Stream& stream, const Options& options) {
    if (options.io_timeout.count() > 0) beast::get_lowest_layer(stream).expires_after(options.io_timeout);
    else beast::get_lowest_layer(stream).expires_never();
}

std::string io_text(const beast::error_code& ec) {
    if (ec == beast::error::timeout) return "operation timed out";
    return ec.message();
}

// The request and its reply over `stream`, the plain or the TLS connection
// behind one erased stream (Beast's HTTP operations and the connection's
// own are compiled once, not for each kind of connection and each step);
// `lowest` is the TCP stream under it, whose timer bounds each step.
asio::awaitable<std::expected<Response, Failure>> exchange(base::async::ErasedStream& stream, beast::tcp_stream& lowest,
                                                           const bhttp::request<bhttp::string_body>& req,
                                                           const std::function<void(const ResponseHead&)>& on_head,
                                                           const Options& options) {
    auto tuple = asio::as_tuple(asio::use_awaitable);
    arm(lowest, options);
    auto [wec, wn] = co_await bhttp::async_write(stream, req, tuple);
    (void)wn;
    if (wec) co_return std::unexpected(Failure{FailureStage::Send, "error sending request: " + io_text(wec)});
    // Beast reads at most the buffer's free room (512 bytes when it has
    // none): room for 64 KiB makes a 16 MiB body 256 reads, not 32,768.
    beast::flat_buffer buffer;
    buffer.reserve(64 * 1024);
    const bool streaming = static_cast<bool>(options.body_sink);
    bhttp::response_parser<bhttp::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(options.max_body_bytes);
    if (streaming) parser.body_limit(boost::none);
    // A reply to HEAD has no body, whatever length its head declares.
    if (req.method() == bhttp::verb::head) parser.skip(true);
    arm(lowest, options);
    auto [hec, hn] = co_await bhttp::async_read_header(stream, buffer, parser, tuple);
    (void)hn;
    // A declared length beyond the bound is refused once the head is in.
    const bool declared_too_long = hec == bhttp::error::body_limit;
    if (hec && !declared_too_long)
        co_return std::unexpected(Failure{FailureStage::Send, "error reading the reply head: " + io_text(hec)});
    ResponseHead head;
    head.status = parser.get().result_int();
    for (const auto& field : parser.get())
        head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    if (on_head) on_head(head);
    auto too_long = [&] {
        return Failure{FailureStage::ReadBody,
                       "the reply body exceeds the limit of " + std::to_string(options.max_body_bytes) + " bytes"};
    };
    if (declared_too_long) co_return std::unexpected(too_long());
    Response response;
    response.head = std::move(head);
    if (streaming) {
        // The body passes through in pieces; only the count is kept.
        std::size_t total = 0;
        while (!parser.is_done()) {
            arm(lowest, options);
            auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, tuple);
            (void)n;
            std::string& body = parser.get().body();
            if (!body.empty()) {
                total += body.size();
                if (total > options.max_body_bytes) co_return std::unexpected(too_long());
                if (!options.body_sink(body))
                    co_return std::unexpected(Failure{FailureStage::ReadBody, "the reply body was refused"});
                body.clear();
            }
            if (ec == bhttp::error::end_of_stream) break;
            if (ec) co_return std::unexpected(Failure{FailureStage::ReadBody, "error reading the reply body: " + io_text(ec)});
        }
        co_return response;
    }
    arm(lowest, options);
    auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, tuple);
    (void)bn;
    if (bec == bhttp::error::body_limit) co_return std::unexpected(too_long());
    if (bec && bec != bhttp::error::end_of_stream)
        co_return std::unexpected(Failure{FailureStage::ReadBody, "error reading the reply body: " + io_text(bec)});
    if (!options.decode_text) {
        response.text = std::move(parser.get().body());
    } else {
        auto content_type = response.head.header("Content-Type");
        response.text = decode_reply_text(parser.get().body(), content_type ? std::optional<std::string_view>(*content_type)
                                                                             : std::nullopt);
    }
    co_return response;
}

// The TCP connection under the TLS layer, reached through an erased stream:
// the TLS layer's reads and writes for each of its steps (handshake,
// records, shutdown) then use the connection's timed operations compiled
// once for the erased handler, as the plain exchange does, instead of once
// for each step's handler.
class TlsTransport {
public:
    using executor_type = asio::any_io_executor;
    using lowest_layer_type = TlsTransport;

    explicit TlsTransport(beast::tcp_stream& tcp) : erased_(tcp) {}

    lowest_layer_type& lowest_layer() { return *this; }
    const lowest_layer_type& lowest_layer() const { return *this; }
    executor_type get_executor() { return erased_.get_executor(); }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return erased_.async_read_some(buffers, std::forward<Token>(token));
    }
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return erased_.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    base::async::ErasedStream erased_;
};

asio::awaitable<std::expected<Response, Failure>> fetch_once(const Request& request, const Target& t,
                                                             const std::function<void(const ResponseHead&)>& on_head,
                                                             const Options& options) {
    bhttp::request<bhttp::string_body> req;
    req.method_string(request.method);
    req.target(t.target);
    req.version(11);
    req.set(bhttp::field::host, t.host_header);
    for (const auto& [name, value] : request.headers) {
        for (char c : value)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F)
                co_return std::unexpected(Failure{FailureStage::Send, "invalid value for the header " + name});
        req.insert(name, value);
    }
    if (request.body) {
        req.body() = *request.body;
        req.prepare_payload();
    } else if (request.method == "POST") {
        req.content_length(0);
    }
    req.set(bhttp::field::connection, "close");

    std::optional<Proxy> proxy;
    if (options.proxy_from_environment) {
        auto found = proxy_for(t);
        if (!found) co_return std::unexpected(found.error());
        proxy = std::move(*found);
    }
    // Through a proxy a plain request names the whole address.
    if (proxy && t.scheme == "http") req.target(t.scheme + "://" + t.host_header + t.target);

    auto executor = co_await asio::this_coro::executor;
    auto tuple = asio::as_tuple(asio::use_awaitable);
    tcp::resolver resolver(executor);
    const std::string& connect_host = proxy ? proxy->host : t.host;
    auto [rec, endpoints] = co_await resolver.async_resolve(connect_host, proxy ? proxy->port : t.port, tuple);
    if (rec) co_return std::unexpected(Failure{FailureStage::Send, "error resolving " + connect_host + ": " + rec.message()});
    if (t.scheme == "http") {
        beast::tcp_stream stream(executor);
        arm(stream, options);
        auto [cec, ep] = co_await stream.async_connect(endpoints, tuple);
        (void)ep;
        if (cec)
            co_return std::unexpected(Failure{FailureStage::Send, "error connecting to " + t.host_header + ": " + io_text(cec)});
        base::async::ErasedStream erased(stream);
        auto r = co_await exchange(erased, stream, req, on_head, options);
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return r;
    }
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    beast::error_code ec;
    ctx.set_default_verify_paths(ec);
    ctx.set_verify_mode(asio::ssl::verify_peer);
    beast::tcp_stream tcp(executor);
    beast::ssl_stream<TlsTransport> stream(tcp, ctx);
    if (!SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str()))
        co_return std::unexpected(Failure{FailureStage::Send, "error setting the TLS server name"});
    stream.set_verify_callback(asio::ssl::host_name_verification(t.host));
    arm(tcp, options);
    auto [cec, ep] = co_await tcp.async_connect(endpoints, tuple);
    (void)ep;
    if (cec)
        co_return std::unexpected(Failure{FailureStage::Send, "error connecting to " + t.host_header + ": " + io_text(cec)});
    if (proxy) {
        // A tunnel to the server, through which TLS runs end to end.
        const std::string authority = (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host) + ":" + t.port;
        bhttp::request<bhttp::empty_body> connect{bhttp::verb::connect, authority, 11};
        connect.set(bhttp::field::host, authority);
        arm(tcp, options);
        auto [wec, wn] = co_await bhttp::async_write(tcp, connect, tuple);
        (void)wn;
        if (wec) co_return std::unexpected(Failure{FailureStage::Send, "error sending to the proxy: " + io_text(wec)});
        beast::flat_buffer buffer;
        bhttp::response_parser<bhttp::empty_body> answer;
        answer.skip(true);
        arm(tcp, options);
        auto [rec2, rn] = co_await bhttp::async_read_header(tcp, buffer, answer, tuple);
        (void)rn;
        if (rec2) co_return std::unexpected(Failure{FailureStage::Send, "error reading the proxy's answer: " + io_text(rec2)});
        if (answer.get().result_int() != 200)
            co_return std::unexpected(Failure{FailureStage::Send, "the proxy refused the tunnel with status " +
                                                                       std::to_string(answer.get().result_int())});
        if (buffer.size() != 0)
            co_return std::unexpected(Failure{FailureStage::Send, "the proxy sent data before the tunnel opened"});
    }
    arm(tcp, options);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, tuple);
    if (hec)
        co_return std::unexpected(Failure{FailureStage::Send, "TLS handshake with " + t.host_header + " failed: " + io_text(hec)});
    base::async::ErasedStream erased(stream);
    auto r = co_await exchange(erased, tcp, req, on_head, options);
    arm(tcp, options);
    co_await stream.async_shutdown(tuple);
    co_return r;
}

// The next request of a redirect, or none when the reply is not one to follow.
std::optional<Request> redirected(const Request& request, const std::string& from, const ResponseHead& head,
                                  std::string& failure) {
    const unsigned s = head.status;
    if (s != 301 && s != 302 && s != 303 && s != 307 && s != 308) return std::nullopt;
    auto location = head.header("Location");
    if (!location) return std::nullopt;
    auto base = boost::urls::parse_uri(from);
    auto ref = boost::urls::parse_uri_reference(*location);
    if (!base || !ref) {
        failure = "invalid redirect location " + *location;
        return std::nullopt;
    }
    boost::urls::url next;
    auto resolved = boost::urls::resolve(*base, *ref, next);
    if (!resolved) {
        failure = "invalid redirect location " + *location;
        return std::nullopt;
    }
    next.remove_fragment();
    Request out = request;
    out.url = std::string(next.buffer());
    // 303, and 301/302 after a POST, go on as a GET without a body.
    if (s == 303 || ((s == 301 || s == 302) && request.method == "POST")) {
        out.method = "GET";
        out.body.reset();
        std::erase_if(out.headers, [](const auto& h) {
            const std::string n = ascii_lower(h.first);
            return n == "content-type" || n == "content-length";
        });
    }
    // Credentials stay with the origin they were given for.
    if (origin_of(from) != origin_of(out.url)) {
        std::erase_if(out.headers, [](const auto& h) {
            const std::string n = ascii_lower(h.first);
            return n == "cookie" || n == "authorization";
        });
    }
    return out;
}

}  // namespace

std::expected<Response, Failure> fetch(const Request& request, const std::function<void(const ResponseHead&)>& on_head,
                                       const Options& options) {
    Request current = request;
    for (unsigned hop = 0;; ++hop) {
        auto target = parse_target(current.url);
        if (!target) return std::unexpected(target.error());
        const bool follow = hop < options.max_redirects;
        // The head of a reply that will be followed is not shown to the caller,
        // nor is its body read.
        std::optional<Request> next;
        std::string redirect_failure;
        Options attempt = options;
        bool head_in = false;
        std::function<void(const ResponseHead&)> head_hook = [&](const ResponseHead& head) {
            head_in = true;
            if (on_head) on_head(head);
        };
        if (options.max_redirects > 0) {
            head_hook = [&, follow](const ResponseHead& head) {
                head_in = true;
                if (follow) next = redirected(current, current.url, head, redirect_failure);
                if (!next && on_head) on_head(head);
            };
            // A followed reply's body is drained, not given to the sink.
            if (options.body_sink) attempt.body_sink = [&](std::string_view chunk) { return next ? true : options.body_sink(chunk); };
        }
        asio::io_context io;
        std::optional<std::expected<Response, Failure>> outcome;
        asio::co_spawn(io, fetch_once(current, *target, head_hook, attempt),
                       [&](std::exception_ptr e, std::expected<Response, Failure> r) {
                           if (e) outcome = std::unexpected(Failure{FailureStage::Send, "the exchange failed"});
                           else outcome = std::move(r);
                       });
        // The client's cancellation of the tool call this request serves
        // abandons the exchange, at whatever step it waits.
        bool cancelled = false;
        std::optional<tools::CallCancellation::Registration> registration;
        if (auto* c = tools::current_cancellation()) {
            registration.emplace(c->on_cancel([&] {
                asio::post(io, [&] {
                    cancelled = true;
                    io.stop();
                });
            }));
        }
        if (options.deadline) io.run_until(*options.deadline);
        else io.run();
        registration.reset();
        if (cancelled) return std::unexpected(Failure{FailureStage::Send, "the request was cancelled by the client"});
        if (!outcome && options.deadline && std::chrono::steady_clock::now() >= *options.deadline)
            return std::unexpected(Failure{head_in ? FailureStage::ReadBody : FailureStage::Send, "the exchange timed out"});
        if (!outcome) return std::unexpected(Failure{FailureStage::Send, "the exchange did not complete"});
        if (!redirect_failure.empty()) return std::unexpected(Failure{FailureStage::Send, redirect_failure});
        if (next && (*outcome || outcome->error().stage == FailureStage::ReadBody)) {
            current = std::move(*next);
            continue;
        }
        if (!*outcome) return std::unexpected(outcome->error());
        (*outcome)->url = current.url;
        if (hop >= options.max_redirects && options.max_redirects > 0 && (*outcome)->head.status >= 300 &&
            (*outcome)->head.status < 400 && (*outcome)->head.header("Location"))
            return std::unexpected(Failure{FailureStage::Send, "too many redirects"});
        return std::move(*outcome);
    }
}

}  // namespace mcp::http
