/*
 * Answers HTTP requests on a loopback port from a map keyed by request target, on one thread that
 * takes a connection at a time and closes it after its reply. The constructor listens before it
 * starts that thread, so url() is usable as soon as it returns. The destructor sets the shared
 * stopping flag, wakes the thread and joins it before the state it uses goes away.
 */
#include "tests/support/cover_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tunvera::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct CoverServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::map<std::string, CoverAnswer> answers;
    std::atomic<bool> stopping{false};
};

CoverServer::CoverServer(std::map<std::string, CoverAnswer> answers)
    : impl_(std::make_unique<Impl>()) {
    impl_->answers = std::move(answers);
    // Port 0 lets the system pick a free port, which is read back after the bind.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    thread_ = std::thread([this] {
        while (!impl_->stopping) {
            beast::error_code ec;
            tcp::socket socket(impl_->io);
            impl_->acceptor.accept(socket, ec);
            // The destructor's wake-up connection arrives with stopping set, so it ends the loop
            // without being read or counted.
            if (ec || impl_->stopping)
                break;
            beast::flat_buffer buffer;
            http::request<http::string_body> request;
            http::read(socket, buffer, request, ec);
            if (ec)
                continue;
            ++requests_;
            std::string path(request.target());
            auto found = impl_->answers.find(path);
            CoverAnswer answer = found != impl_->answers.end()
                                     ? found->second
                                     : CoverAnswer{404, "not found", "", {}};
            // The request is already counted here, so a hook that reads requests() sees its own
            // request included.
            if (answer.before_reply)
                answer.before_reply();
            http::response<http::string_body> response(static_cast<http::status>(answer.status),
                                                       request.version());
            response.set(http::field::content_type, "image/jpeg");
            if (!answer.location.empty())
                response.set(http::field::location, answer.location);
            response.keep_alive(false);
            response.body() = answer.body;
            response.prepare_payload();
            http::write(socket, response, ec);
            socket.shutdown(tcp::socket::shutdown_both, ec);
        }
    });
}

CoverServer::~CoverServer() {
    // Set before the poke, or the thread could go back to accept and the join would never return.
    impl_->stopping = true;
    beast::error_code ec;
    // Wake the blocking accept with one last connection.
    tcp::socket poke(impl_->io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
}

std::string CoverServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string fake_jpeg(std::size_t size) {
    std::string bytes(size, '\0');
    // The bytes depend on position alone, so equal sizes give equal content: byte 4 is 531 & 0xFF
    // = 19.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    if (size >= 4)
        bytes.replace(0, 4, "\xFF\xD8\xFF\xE0", 4);
    return bytes;
}

}  // namespace tunvera::testing
