/*
 * Checks the message texts, identity search, payload lookup and result aliases of the error type.
 * The two sentinels share one text, so a search that compared messages instead of identity would
 * fail here. Nested wraps and joins make both searches recurse through several levels.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

inline const Error kErrClosed = Error::Sentinel("closed");
inline const Error kErrOther = Error::Sentinel("closed");  // same text, other identity

// Serves as the typed payload; lookup goes by this exact type.
struct Refusal {
  int code;
  std::string reason;
};

TEST(ErrorTest, TextsOfWrapsAndJoins) {
  Error base_err = Errorf("dial {}:{}", "127.0.0.1", 5432);
  EXPECT_EQ(base_err.Message(), "dial 127.0.0.1:5432");
  Error wrapped = Wrapf(Wrap(base_err, "connect"), "profile {}", "orders");
  EXPECT_EQ(wrapped.Message(), "profile orders: connect: dial 127.0.0.1:5432");
  EXPECT_EQ(fmt::format("{}", wrapped), wrapped.Message());

  auto joined = Join({NewError("a"), Wrap(NewError("b"), "ctx"), NewError("")});
  ASSERT_TRUE(joined);
  // The third member has no text, so the result ends with its separator.
  EXPECT_EQ(joined->Message(), "a\nctx: b\n");
  EXPECT_EQ(joined->Causes().size(), 3u);
  EXPECT_FALSE(Join({}));

  Error mid = Error::WithCause("read cursor (closed) failed", kErrClosed);
  EXPECT_EQ(mid.Message(), "read cursor (closed) failed");
  EXPECT_TRUE(Is(mid, kErrClosed));
}

TEST(ErrorTest, IsComparesIdentityThroughTheWholeTree) {
  Error copy = kErrClosed;  // copies keep the identity
  EXPECT_TRUE(Is(copy, kErrClosed));
  EXPECT_FALSE(Is(kErrOther, kErrClosed));
  EXPECT_FALSE(Is(NewError("closed"), kErrClosed));

  Error deep = Wrap(Wrap(kErrClosed, "inner"), "outer");
  EXPECT_TRUE(Is(deep, kErrClosed));
  EXPECT_FALSE(Is(deep, kErrOther));
  // A wrap is not its cause's sentinel the other way round.
  EXPECT_FALSE(Is(kErrClosed, deep));

  auto joined = Join({NewError("x"), Wrap(Join({NewError("y"), deep}).value(), "batch")});
  ASSERT_TRUE(joined);
  // The sentinel lies five steps below joined: the "batch" wrap, the inner join, "outer", "inner",
  // then the sentinel itself.
  EXPECT_TRUE(Is(*joined, kErrClosed));
  EXPECT_TRUE(joined->SameAs(*joined));
  // SameAs looks at the top node alone, where Is would also search the causes.
  EXPECT_FALSE(deep.SameAs(kErrClosed));

  Error many = Error::WithCauses("both", {kErrOther, NewError("z")});
  EXPECT_TRUE(Is(many, kErrOther));
  EXPECT_FALSE(Is(many, kErrClosed));
}

TEST(ErrorTest, AsFindsPayloadsThroughWrapsAndJoins) {
  Error refusal = Error::WithPayload("send refused", Refusal{7, "quota"});
  ASSERT_NE(As<Refusal>(refusal), nullptr);
  EXPECT_EQ(As<Refusal>(refusal)->code, 7);
  EXPECT_EQ(As<int>(refusal), nullptr);  // other type

  Error wrapped = Wrap(Join({NewError("first"), Wrap(refusal, "gw")}).value(), "send");
  // The pointer refers to the payload owned by the shared nodes, so r can be used while wrapped
  // lives.
  const Refusal* r = As<Refusal>(wrapped);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->reason, "quota");

  // A payload with a cause keeps both the text and the cause's identity.
  Error with_cause = Error::WithPayload("closed while sending", Refusal{1, "x"}, kErrClosed);
  EXPECT_TRUE(Is(with_cause, kErrClosed));
  EXPECT_EQ(As<Refusal>(with_cause)->code, 1);

  // The first payload in depth-first order wins.
  Error two =
      Error::WithCauses("two", {Error::WithPayload("a", Refusal{1, "a"}), Error::WithPayload("b", Refusal{2, "b"})});
  EXPECT_EQ(As<Refusal>(two)->code, 1);
  EXPECT_EQ(As<Refusal>(NewError("plain")), nullptr);
}

TEST(ErrorTest, ResultAndStatus) {
  auto half = [](int v) -> Result<int> {
    // Fail gives an unexpected value that converts to the result type, while the plain int below
    // becomes the success value.
    if (v % 2) return Fail(Errorf("odd {}", v));
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  EXPECT_EQ(half(3).error().Message(), "odd 3");
  Status ok = Ok();
  // Status carries no value on success, so its truth is the whole answer.
  EXPECT_TRUE(ok);
  Status bad = Fail(kErrClosed);
  EXPECT_TRUE(Is(bad.error(), kErrClosed));
}

}  // namespace
}  // namespace base
