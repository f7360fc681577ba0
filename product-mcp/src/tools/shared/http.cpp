#include "product-mcp/src/tools/shared/http.hpp"

#include "product-mcp/src/json/text.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include <algorithm>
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

// ---- The request ----

namespace {

template <typename Stream>
std::expected<Response, Failure> exchange(Stream& stream, const bhttp::request<bhttp::string_body>& req,
                                          const std::function<void(const ResponseHead&)>& on_head,
                                          const Options& options) {
    beast::error_code ec;
    bhttp::write(stream, req, ec);
    if (ec) return std::unexpected(Failure{FailureStage::Send, "error sending request: " + ec.message()});
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(options.max_body_bytes);
    parser.header_limit(64 * 1024);
    bhttp::read_header(stream, buffer, parser, ec);
    // A declared length beyond the bound is refused once the head is in.
    const bool declared_too_long = ec == bhttp::error::body_limit;
    if (ec && !declared_too_long)
        return std::unexpected(Failure{FailureStage::Send, "error reading the reply head: " + ec.message()});
    ResponseHead head;
    head.status = parser.get().result_int();
    for (const auto& field : parser.get())
        head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    if (on_head) on_head(head);
    if (!declared_too_long) bhttp::read(stream, buffer, parser, ec);
    if (ec == bhttp::error::body_limit)
        return std::unexpected(Failure{FailureStage::ReadBody, "the reply body exceeds the limit of " +
                                                                  std::to_string(options.max_body_bytes) + " bytes"});
    if (ec && ec != bhttp::error::end_of_stream)
        return std::unexpected(Failure{FailureStage::ReadBody, "error reading the reply body: " + ec.message()});
    Response response;
    response.head = std::move(head);
    auto content_type = response.head.header("Content-Type");
    response.text = decode_reply_text(parser.get().body(), content_type ? std::optional<std::string_view>(*content_type)
                                                                         : std::nullopt);
    return response;
}

}  // namespace

std::expected<Response, Failure> fetch(const Request& request, const std::function<void(const ResponseHead&)>& on_head,
                                       const Options& options) {
    auto parsed = boost::urls::parse_uri(request.url);
    if (!parsed) return std::unexpected(Failure{FailureStage::Send, "invalid URL " + request.url + ": " + parsed.error().message()});
    const std::string scheme(parsed->scheme());
    if (scheme != "http" && scheme != "https")
        return std::unexpected(Failure{FailureStage::Send, "unsupported URL scheme in " + request.url});
    std::string host(parsed->encoded_host());
    if (host.empty()) return std::unexpected(Failure{FailureStage::Send, "URL without a host: " + request.url});
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string port = parsed->has_port() ? std::string(parsed->port()) : (scheme == "https" ? "443" : "80");
    std::string target(parsed->encoded_target());
    if (target.empty()) target = "/";

    bhttp::request<bhttp::string_body> req;
    req.method_string(request.method);
    req.target(target);
    req.version(11);
    const std::string host_header(parsed->encoded_host_and_port());
    req.set(bhttp::field::host, host_header);
    for (const auto& [name, value] : request.headers) {
        for (char c : value)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F)
                return std::unexpected(Failure{FailureStage::Send, "invalid value for the header " + name});
        req.insert(name, value);
    }
    if (request.body) {
        req.body() = *request.body;
        req.prepare_payload();
    } else if (request.method == "POST") {
        req.content_length(0);
    }
    req.set(bhttp::field::connection, "close");

    asio::io_context io;
    tcp::resolver resolver(io);
    beast::error_code ec;
    auto endpoints = resolver.resolve(host, port, ec);
    if (ec) return std::unexpected(Failure{FailureStage::Send, "error resolving " + host + ": " + ec.message()});
    if (scheme == "http") {
        beast::tcp_stream stream(io);
        stream.connect(endpoints, ec);
        if (ec) return std::unexpected(Failure{FailureStage::Send, "error connecting to " + host_header + ": " + ec.message()});
        auto r = exchange(stream, req, on_head, options);
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        return r;
    }
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_default_verify_paths(ec);
    ctx.set_verify_mode(asio::ssl::verify_peer);
    beast::ssl_stream<beast::tcp_stream> stream(io, ctx);
    if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()))
        return std::unexpected(Failure{FailureStage::Send, "error setting the TLS server name"});
    stream.set_verify_callback(asio::ssl::host_name_verification(host));
    beast::get_lowest_layer(stream).connect(endpoints, ec);
    if (ec) return std::unexpected(Failure{FailureStage::Send, "error connecting to " + host_header + ": " + ec.message()});
    stream.handshake(asio::ssl::stream_base::client, ec);
    if (ec) return std::unexpected(Failure{FailureStage::Send, "TLS handshake with " + host_header + " failed: " + ec.message()});
    auto r = exchange(stream, req, on_head, options);
    stream.shutdown(ec);
    return r;
}

}  // namespace mcp::http
