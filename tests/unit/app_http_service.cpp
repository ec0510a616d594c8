// Binding the service: a taken port is told by its errno, not by the wording of a text.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <system_error>

#include "app/http_service.hpp"

namespace {

namespace asio = boost::asio;

TEST(BindService, ATakenPortFailsWithAddressInUse) {
    asio::io_context io;
    asio::ip::tcp::acceptor holder(io, {asio::ip::make_address("127.0.0.1"), 0});
    const unsigned taken = holder.local_endpoint().port();

    auto bound = tunvera::app::bind_service(taken, {}, TUNVERA_SOURCE_DIR "/static");
    ASSERT_FALSE(bound.ok());
    EXPECT_EQ(bound.code, std::errc::address_in_use) << bound.code.message();
    EXPECT_NE(bound.error.find(std::to_string(taken)), std::string::npos) << bound.error;

    // A failure that is not the socket's carries no errno to mistake for one.
    auto no_folder = tunvera::app::bind_service(0, {}, TUNVERA_SOURCE_DIR "/no-such-folder");
    ASSERT_FALSE(no_folder.ok());
    EXPECT_FALSE(no_folder.code);

    auto free_port = tunvera::app::bind_service(0, {}, TUNVERA_SOURCE_DIR "/static");
    ASSERT_TRUE(free_port.ok()) << free_port.error;
    EXPECT_NE(tunvera::app::bound_port(**free_port.value), 0u);
}

}  // namespace
