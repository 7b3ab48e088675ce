/*
 * Exercises Result, Status and Error. A Result holds either a value or an Error. Status, the void
 * form, is constructed as success, and asking a success for its error throws rather than returning
 * an empty one. An Error carries a kind, an optional status, an optional OS error number and a
 * message. Context strings added on the way up are stored apart from the message and appear only
 * in chain().
 */
#include "core/result.hpp"

#include <cerrno>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include <gtest/gtest.h>

namespace tamberg::core {
namespace {

// Both a plain value and an Error convert implicitly into the Result that a function returns.
TEST(Result, CarriesValueOrError) {
    Result<int> ok = 5;
    Result<int> bad = Error("boom");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, 5);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "boom");
    Status s;
    EXPECT_TRUE(s.ok());
    Status f = Error("x");
    EXPECT_FALSE(f.ok());
    EXPECT_EQ(f.error().message, "x");
}

// A success has no error to read: asking for one throws instead of handing out an empty one.
TEST(Result, ASuccessHasNoError) {
    Status s;
    // The exception types show that Status keeps an optional error while Result<int> keeps a
    // variant.
    EXPECT_THROW((void)s.error(), std::bad_optional_access);
    Result<int> v = 5;
    EXPECT_THROW((void)v.error(), std::bad_variant_access);
}

// A Result with a value has no empty state; only Result<void> has a default, and it is success.
static_assert(!std::is_default_constructible_v<Result<int>>);
static_assert(!std::is_default_constructible_v<Result<std::string>>);
static_assert(std::is_default_constructible_v<Status>);

// An error type without a default constructor is enough for Result<void, E>.
struct OnlyWithText {
    // Explicit and without a default constructor, so Result<void, E> must not need to build an
    // empty E.
    explicit OnlyWithText(std::string t) : text(std::move(t)) {}
    std::string text;
};
static_assert(!std::is_default_constructible_v<OnlyWithText>);

TEST(Result, VoidResultNeedsNoDefaultError) {
    // Success needs no error object at all.
    Result<void, OnlyWithText> ok;
    EXPECT_TRUE(ok);
    Result<void, OnlyWithText> bad = OnlyWithText("refused");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "refused");
}

TEST(Error, KindStatusAndOsError) {
    struct Row {
        Error error;
        ErrorKind kind;
        std::optional<std::uint16_t> status;
        std::optional<int> os_error;
        std::string message;
    };
    // An OS error's message is the system text followed by "(os error N)"; an unknown number such
    // as 99999 gives "Unknown error".
    const Row rows[] = {
        {Error("plain"), ErrorKind::Other, std::nullopt, std::nullopt, "plain"},
        {Error(ErrorKind::Timeout, "Timeout was reached"), ErrorKind::Timeout, std::nullopt, std::nullopt,
         "Timeout was reached"},
        {Error::server(404, "No such container: web"), ErrorKind::Server, 404, std::nullopt,
         "No such container: web"},
        {Error::os(ENOENT), ErrorKind::Io, std::nullopt, ENOENT, "No such file or directory (os error 2)"},
        {Error::os(EACCES), ErrorKind::Io, std::nullopt, EACCES, "Permission denied (os error 13)"},
        {Error::os(99999), ErrorKind::Io, std::nullopt, 99999, "Unknown error (os error 99999)"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.error.kind(), row.kind) << row.message;
        EXPECT_TRUE(row.error.is(row.kind)) << row.message;
        EXPECT_EQ(row.error.status(), row.status) << row.message;
        EXPECT_EQ(row.error.os_error(), row.os_error) << row.message;
        EXPECT_EQ(row.error.message, row.message);
        EXPECT_EQ(row.error.what(), row.message);
        EXPECT_TRUE(row.error.context().empty()) << row.message;
    }
    // is() matches the exact kind only, so a Server error is not Other.
    EXPECT_FALSE(Error::server(500, "x").is(ErrorKind::Other));
}

TEST(Error, ContextTravelsWithTheErrorAndStaysOutOfItsText) {
    struct Row {
        Error error;
        std::string chain;
    };
    // chain() prints the newest context first and prefixes every kind but Other, with the status
    // for Server, e.g. "Server 404: manifest unknown".
    const Row rows[] = {
        {Error("boom").with_context("reading the manifest"), "reading the manifest: boom"},
        {Error::server(404, "manifest unknown").with_context("pulling nginx:1").with_context("deploying web"),
         "deploying web: pulling nginx:1: Server 404: manifest unknown"},
        {Error::os(ENOENT).with_context("opening /etc/machine-id"),
         "opening /etc/machine-id: Io: No such file or directory (os error 2)"},
        {Error(ErrorKind::Stream, "unauthorized"), "Stream: unauthorized"},
        {Error("bare"), "bare"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.error.chain(), row.chain);

    // Kind, status and the printed text are those of the failure itself, whatever was added.
    auto e = Error::server(409, "conflict").with_context("creating web");
    // add_context changes the error in place, while with_context returns it, so both can be mixed
    // on one error.
    e.add_context("deploying web");
    EXPECT_EQ(e.kind(), ErrorKind::Server);
    EXPECT_EQ(e.status(), 409);
    EXPECT_EQ(e.message, "conflict");
    EXPECT_EQ(e.what(), "conflict");
    // context() keeps the order the strings were added, the reverse of the order chain() prints
    // them.
    EXPECT_EQ(e.context(), (std::vector<std::string>{"creating web", "deploying web"}));
}

TEST(Error, ContextAddedOnTheWayOutOfAResult) {
    auto inner = []() -> Result<int> { return Error(ErrorKind::NotFound, "no file"); };
    auto outer = [&]() -> Result<int> {
        auto r = inner();
        // The error is moved out of the failed Result and given context; kind and message pass
        // through unchanged.
        if (!r) return std::move(r).error().with_context("reading the id");
        return *r + 1;
    };
    auto r = outer();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(r.error().message, "no file");
    EXPECT_EQ(r.error().chain(), "reading the id: NotFound: no file");
}

}  // namespace
}  // namespace tamberg::core
