// Wire compatibility of the gateway schema: the gateway is an outside server,
// so a renumbered field or a changed type silently corrupts traffic.
#include <map>
#include <string>
#include <utility>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "kvel/v1/kvel.grpc.pb.h"
#include "kvel/v1/kvel.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

// Builds a wire string from integers, so hex bytes and character literals can be mixed in one
// list. push_back keeps zero bytes, which a plain C string literal would end at.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Compares a hand-written table with the compiled-in descriptors in both directions. Each row must
// be found with its number, type and cardinality, and the per-message row counts then reject a
// field that has no row. Adding a field to the schema therefore fails here until the table lists
// it.
TEST(KvelProtoTest, FieldNumbersAndTypesMatchTheGatewaySchema) {
  using T = FieldDescriptor::Type;
  struct Field {
    const char* message;
    const char* name;
    int number;
    T type;
    // The default lets every singular field leave this out; only the media row sets it.
    bool repeated = false;
  };
  const Field fields[] = {
      {"ClientFrame", "auth", 1, T::TYPE_MESSAGE},
      {"ClientFrame", "send", 2, T::TYPE_MESSAGE},
      {"ClientFrame", "report_ack", 3, T::TYPE_MESSAGE},
      {"ClientFrame", "ping", 4, T::TYPE_MESSAGE},
      {"ServerFrame", "ready", 1, T::TYPE_MESSAGE},
      {"ServerFrame", "send_ack", 2, T::TYPE_MESSAGE},
      {"ServerFrame", "report", 3, T::TYPE_MESSAGE},
      {"ServerFrame", "pong", 4, T::TYPE_MESSAGE},
      {"Auth", "agent_id", 1, T::TYPE_STRING},
      {"Auth", "token", 2, T::TYPE_STRING},
      {"Auth", "last_result_cursor", 3, T::TYPE_INT64},
      {"Auth", "client_instance_id", 4, T::TYPE_STRING},
      {"Ready", "server_time_unix", 1, T::TYPE_INT64},
      {"Ready", "sender_identity_required_per_message", 2, T::TYPE_BOOL},
      {"Ready", "sender_identity_column", 3, T::TYPE_STRING},
      {"CanonicalMessage", "trace_id", 1, T::TYPE_STRING},
      {"CanonicalMessage", "source_seq", 2, T::TYPE_STRING},
      {"CanonicalMessage", "agent_id", 3, T::TYPE_STRING},
      {"CanonicalMessage", "phone", 10, T::TYPE_STRING},
      {"CanonicalMessage", "callback", 11, T::TYPE_STRING},
      {"CanonicalMessage", "message", 12, T::TYPE_STRING},
      {"CanonicalMessage", "title", 13, T::TYPE_STRING},
      {"CanonicalMessage", "msg_type", 14, T::TYPE_ENUM},
      {"CanonicalMessage", "encoding", 15, T::TYPE_INT32},
      {"CanonicalMessage", "sender_code", 16, T::TYPE_STRING},
      {"CanonicalMessage", "sender_identity_column", 17, T::TYPE_STRING},
      {"CanonicalMessage", "kakao_sender_key", 30, T::TYPE_STRING},
      {"CanonicalMessage", "kakao_template", 31, T::TYPE_STRING},
      {"CanonicalMessage", "kakao_buttons", 32, T::TYPE_STRING},
      {"CanonicalMessage", "kakao_method", 33, T::TYPE_STRING},
      {"CanonicalMessage", "kakao_failover", 34, T::TYPE_STRING},
      {"CanonicalMessage", "kakao_failover_title", 35, T::TYPE_STRING},
      {"CanonicalMessage", "kakao_alt_msg", 36, T::TYPE_STRING},
      {"CanonicalMessage", "kakao_payload", 37, T::TYPE_STRING},
      {"CanonicalMessage", "media", 40, T::TYPE_MESSAGE, true},
      {"CanonicalMessage", "bill_id", 50, T::TYPE_STRING},
      {"CanonicalMessage", "extra_1", 51, T::TYPE_STRING},
      {"CanonicalMessage", "extra_2", 52, T::TYPE_STRING},
      {"CanonicalMessage", "extra_3", 53, T::TYPE_STRING},
      {"MediaAttachment", "mtype", 1, T::TYPE_STRING},
      {"MediaAttachment", "encoding", 2, T::TYPE_INT32},
      {"MediaAttachment", "data", 3, T::TYPE_BYTES},
      {"SendResponse", "trace_id", 1, T::TYPE_STRING},
      {"SendResponse", "source_seq", 2, T::TYPE_STRING},
      {"SendResponse", "result_code", 3, T::TYPE_INT32},
      {"SendResponse", "message", 4, T::TYPE_STRING},
      {"SendResponse", "error_code", 5, T::TYPE_STRING},
      {"SendResponse", "retryable", 6, T::TYPE_BOOL},
      {"ReportMessage", "trace_id", 1, T::TYPE_STRING},
      {"ReportMessage", "source_seq", 2, T::TYPE_STRING},
      {"ReportMessage", "result_code", 3, T::TYPE_STRING},
      {"ReportMessage", "result_message", 4, T::TYPE_STRING},
      {"ReportMessage", "telco_info", 5, T::TYPE_STRING},
      {"ReportMessage", "report_time", 6, T::TYPE_MESSAGE},
      {"ReportMessage", "pmx_gwserial", 7, T::TYPE_STRING},
      {"ReportMessage", "result_cursor", 8, T::TYPE_INT64},
      {"ReportMessage", "report_type", 9, T::TYPE_STRING},
      {"ReportAck", "trace_id", 1, T::TYPE_STRING},
      {"ReportAck", "source_seq", 2, T::TYPE_STRING},
      {"ReportAck", "result_code", 3, T::TYPE_INT32},
      {"ReportAck", "result_cursor", 4, T::TYPE_INT64},
  };

  // Messages and fields are looked up by text, so a renamed or removed one shows up as a null
  // descriptor in this test and not as a compile error.
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  std::map<std::string, int> per_message;
  for (const Field& f : fields) {
    // All rows share the same assertions; the trace puts the message and field name into a
    // failure.
    SCOPED_TRACE(std::string(f.message) + "." + f.name);
    const Descriptor* d = pool->FindMessageTypeByName(std::string("kvel.v1.") + f.message);
    // A fatal check, because the next line dereferences the descriptor. It ends the whole test, so
    // later rows are not examined.
    ASSERT_NE(d, nullptr);
    const FieldDescriptor* fd = d->FindFieldByName(f.name);
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->number(), f.number);
    EXPECT_EQ(fd->type(), f.type);
    EXPECT_EQ(fd->is_repeated(), f.repeated);
    // Only message-typed fields track presence; no scalar is `optional`.
    EXPECT_EQ(fd->has_presence(), f.type == T::TYPE_MESSAGE && !f.repeated);
    // Auth has four rows and so must end up with field_count() 4. A row entered twice would raise
    // the count and fail the comparison below.
    ++per_message[f.message];
  }
  // No field beyond the table, and Ping/Pong stay empty.
  for (const auto& [name, count] : per_message) {
    EXPECT_EQ(pool->FindMessageTypeByName("kvel.v1." + name)->field_count(), count) << name;
  }
  EXPECT_EQ(kvel::v1::Ping::descriptor()->field_count(), 0);
  EXPECT_EQ(kvel::v1::Pong::descriptor()->field_count(), 0);
  // The table only says TYPE_MESSAGE, which any message type would satisfy, so the concrete type
  // is checked here.
  EXPECT_EQ(kvel::v1::ReportMessage::descriptor()->FindFieldByName("report_time")->message_type()->full_name(),
            "google.protobuf.Timestamp");
  for (const char* frame : {"ClientFrame", "ServerFrame"}) {
    const Descriptor* d = pool->FindMessageTypeByName(std::string("kvel.v1.") + frame);
    // Must be fatal, since oneof_decl(0) is read next. Four members in the oneof equal the four
    // table rows of each frame, so no frame field lies outside the payload oneof.
    ASSERT_EQ(d->oneof_decl_count(), 1);
    EXPECT_EQ(d->oneof_decl(0)->name(), "payload");
    EXPECT_EQ(d->oneof_decl(0)->field_count(), 4);
  }
}

// The order of the array is part of the expectation: the counter starts at 0 and rises by one per
// entry, so SMS must be 0, MMS 2 and KAKAO_BRAND_FREE 9. A value inserted in the middle would
// shift all later ones.
TEST(KvelProtoTest, MsgTypeNumbersAndNames) {
  const std::pair<kvel::v1::MsgType, const char*> values[] = {
      {kvel::v1::SMS, "SMS"},
      {kvel::v1::LMS, "LMS"},
      {kvel::v1::MMS, "MMS"},
      {kvel::v1::KAKAO_ALIM, "KAKAO_ALIM"},
      {kvel::v1::KAKAO_ALIM_IMAGE, "KAKAO_ALIM_IMAGE"},
      {kvel::v1::KAKAO_FRIEND, "KAKAO_FRIEND"},
      {kvel::v1::KAKAO_FRIEND_IMAGE, "KAKAO_FRIEND_IMAGE"},
      {kvel::v1::KAKAO_FRIEND_WIDE, "KAKAO_FRIEND_WIDE"},
      {kvel::v1::KAKAO_BRAND_BASIC, "KAKAO_BRAND_BASIC"},
      {kvel::v1::KAKAO_BRAND_FREE, "KAKAO_BRAND_FREE"},
  };
  int number = 0;
  for (const auto& [value, name] : values) {
    EXPECT_EQ(static_cast<int>(value), number++) << name;
    EXPECT_EQ(kvel::v1::MsgType_Name(value), name);
    kvel::v1::MsgType parsed;
    ASSERT_TRUE(kvel::v1::MsgType_Parse(name, &parsed));
    EXPECT_EQ(parsed, value);
  }
  // The loop sees only the listed values; this count makes an enum value added to the schema fail
  // until it is listed too.
  EXPECT_EQ(kvel::v1::MsgType_descriptor()->value_count(), 10);
}

// gRPC builds the request path from the service's full name and the method name, as in
// /kvel.v1.KvelGateway/Connect. A rename would therefore break calls even if every message stayed
// the same.
TEST(KvelProtoTest, ServiceNamesAndStreamingKinds) {
  const auto* svc = DescriptorPool::generated_pool()->FindServiceByName("kvel.v1.KvelGateway");
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->file()->name(), "kvel/v1/kvel.proto");
  ASSERT_EQ(svc->method_count(), 2);
  const auto* connect = svc->FindMethodByName("Connect");
  ASSERT_NE(connect, nullptr);
  // Connect streams in both directions, while SendMessage below is one request and one response.
  // The kind decides which stub and handler signatures are generated.
  EXPECT_TRUE(connect->client_streaming() && connect->server_streaming());
  EXPECT_EQ(connect->input_type()->full_name(), "kvel.v1.ClientFrame");
  EXPECT_EQ(connect->output_type()->full_name(), "kvel.v1.ServerFrame");
  const auto* send = svc->FindMethodByName("SendMessage");
  ASSERT_NE(send, nullptr);
  EXPECT_FALSE(send->client_streaming() || send->server_streaming());
  EXPECT_EQ(send->input_type()->full_name(), "kvel.v1.CanonicalMessage");
  EXPECT_EQ(send->output_type()->full_name(), "kvel.v1.SendResponse");
  // This name comes from the generated gRPC code and not from the descriptor pool, so both sources
  // are held to the same text.
  EXPECT_STREQ(kvel::v1::KvelGateway::service_full_name(), "kvel.v1.KvelGateway");
}

// Scalars here have no presence: setting one to its zero value equals never setting it. A reader
// cannot tell an explicit SMS (0) from a message type that was left out.
TEST(KvelProtoTest, ZeroValuesAreNotWrittenAndReadBackAsZero) {
  kvel::v1::CanonicalMessage m;
  m.set_source_seq("A");
  m.set_msg_type(kvel::v1::SMS);
  m.set_encoding(0);
  m.set_title("");
  // Only field 2 ("A") goes on the wire.
  EXPECT_EQ(m.SerializeAsString(), Bytes({0x12, 0x01, 'A'}));

  // A tag is the field number times 8 plus the wire type, so 0x12 is 2 * 8 + 2: field 2,
  // length-delimited. Then come length 1 and 'A'. Fields absent from the input read as their
  // defaults.
  kvel::v1::CanonicalMessage back;
  ASSERT_TRUE(back.ParseFromString(Bytes({0x12, 0x01, 'A'})));
  EXPECT_EQ(back.msg_type(), kvel::v1::SMS);
  EXPECT_EQ(back.title(), "");
  EXPECT_EQ(back.phone(), "");
  EXPECT_EQ(back.media_size(), 0);

  kvel::v1::Auth auth;
  auth.set_agent_id("a");
  auth.set_last_result_cursor(0);
  EXPECT_EQ(auth.SerializeAsString(), Bytes({0x0a, 0x01, 'a'})) << "cursor 0 and an empty instance id are omitted";
}

// Unlike the scalars above, a sub-message field knows whether it was set, so a missing report time
// can be told from one at second 0. Callers must ask has_report_time(), because seconds() is 0 in
// both cases.
TEST(KvelProtoTest, ReportTimeHasPresenceEvenAtTheEpoch) {
  kvel::v1::ReportMessage r;
  r.set_source_seq("s");
  r.set_result_cursor(9);
  kvel::v1::ReportMessage back;
  ASSERT_TRUE(back.ParseFromString(r.SerializeAsString()));
  EXPECT_FALSE(back.has_report_time());
  EXPECT_EQ(back.report_time().seconds(), 0);  // a default instance, never null
  EXPECT_EQ(back.source_seq(), "s");
  EXPECT_EQ(back.result_cursor(), 9);

  // A present zero timestamp is an empty sub-message: field 6, length 0.
  r.mutable_report_time();
  // The whole string is 12 01 's', 32 00, 40 09: source_seq, the empty report_time (6 * 8 + 2 =
  // 0x32) and the cursor. Only the middle pair matters here, so it is searched for.
  std::string wire = r.SerializeAsString();
  EXPECT_NE(wire.find(Bytes({0x32, 0x00})), std::string::npos);
  // ParseFromString clears the target first, so nothing from the earlier parse into back can
  // satisfy the next check.
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_TRUE(back.has_report_time());
}

// Setting one payload member clears the other, so code must branch on payload_case() or the has_
// methods. Reading a member that is not set gives an empty default and no error.
TEST(KvelProtoTest, OneofAnswersOnlyTheMemberThatIsSet) {
  kvel::v1::ClientFrame f;
  EXPECT_EQ(f.payload_case(), kvel::v1::ClientFrame::PAYLOAD_NOT_SET);
  f.mutable_send()->set_source_seq("1");
  f.mutable_auth()->set_agent_id("agent");  // replaces send
  kvel::v1::ClientFrame back;
  ASSERT_TRUE(back.ParseFromString(f.SerializeAsString()));
  EXPECT_EQ(back.payload_case(), kvel::v1::ClientFrame::kAuth);
  EXPECT_FALSE(back.has_send());
  EXPECT_EQ(back.send().source_seq(), "");  // other members read as empty
  EXPECT_FALSE(back.has_ping());

  // An empty Pong is still a set member: field 4 with length 0.
  kvel::v1::ServerFrame pong;
  // The mutable accessor alone selects the member, though Pong has no field to fill in. Without
  // this call the frame would serialize to nothing and arrive as PAYLOAD_NOT_SET.
  pong.mutable_pong();
  EXPECT_EQ(pong.SerializeAsString(), Bytes({0x22, 0x00}));
  kvel::v1::ServerFrame pong_back;
  ASSERT_TRUE(pong_back.ParseFromString(Bytes({0x22, 0x00})));
  EXPECT_TRUE(pong_back.has_pong());
  EXPECT_FALSE(pong_back.has_ready());

  // On the wire the last member wins, as with any peer's encoder.
  ASSERT_TRUE(back.ParseFromString(Bytes({0x12, 0x03, 0x12, 0x01, 'x', 0x22, 0x00})));
  // 0x12 0x03 opens send with three bytes holding source_seq "x", and 0x22 0x00 is an empty ping.
  // Ping is read second and replaces send.
  EXPECT_EQ(back.payload_case(), kvel::v1::ClientFrame::kPing);
}

// The same field name and number has different types: text in ReportMessage, int32 in SendResponse
// and ReportAck. As text, "0000" keeps its four characters (tag 3 * 8 + 2 = 0x1a); as a number it
// would be 0 and not be written at all.
TEST(KvelProtoTest, ResultCodeIsTextInReportsAndANumberInAcks) {
  kvel::v1::ReportMessage r;
  r.set_result_code("0000");
  EXPECT_EQ(r.SerializeAsString(), Bytes({0x1a, 0x04, '0', '0', '0', '0'}));
  kvel::v1::ReportMessage r_back;
  ASSERT_TRUE(r_back.ParseFromString(r.SerializeAsString()));
  EXPECT_EQ(r_back.result_code(), "0000");

  kvel::v1::SendResponse s;
  // A negative int32 is sign-extended and written as a ten-byte varint, so the sign has to survive
  // the round trip.
  s.set_result_code(-1);
  kvel::v1::SendResponse s_back;
  ASSERT_TRUE(s_back.ParseFromString(s.SerializeAsString()));
  EXPECT_EQ(s_back.result_code(), -1);
  // Tag 0x18 is field 3 as a varint. Each varint byte carries seven bits, lowest first: 0x96 gives
  // 22 and 0x01 gives 128, together 150.
  ASSERT_TRUE(s_back.ParseFromString(Bytes({0x18, 0x96, 0x01})));  // varint 150
  EXPECT_EQ(s_back.result_code(), 150);

  kvel::v1::ReportAck a;
  a.set_result_cursor(300);
  // Tag 0x20 is field 4 as a varint; 0xac gives 44 and 0x02 gives 2 * 128, together 300. The unset
  // strings and result code add no bytes.
  EXPECT_EQ(a.SerializeAsString(), Bytes({0x20, 0xac, 0x02}));
}

// Builds one frame through the API and the same frame byte by byte, then compares them and parses
// the handmade one back. This covers nested lengths, a two-byte tag and binary data at once.
TEST(KvelProtoTest, SendFrameKeepsAttachmentOrderAndBytes) {
  kvel::v1::ClientFrame f;
  auto* m = f.mutable_send();
  m->set_source_seq("A");
  m->set_msg_type(kvel::v1::MMS);
  auto* first = m->add_media();
  first->set_mtype("21");
  first->set_encoding(2);
  // The explicit length is needed: the data begins with a zero byte, so the constructor that takes
  // only a pointer would give an empty string.
  first->set_data(std::string("\x00\xff", 2));
  auto* second = m->add_media();
  second->set_mtype("23");
  second->set_encoding(2);
  second->set_data("png");

  // The bytes another implementation would produce for the same frame.
  const std::string attachment1 = Bytes({0x0a, 0x02, '2', '1', 0x10, 0x02, 0x1a, 0x02, 0x00, 0xff});
  const std::string attachment2 = Bytes({0x0a, 0x02, '2', '3', 0x10, 0x02, 0x1a, 0x03, 'p', 'n', 'g'});
  // Tag 0x70 is 14 * 8 + 0, a varint, and its value 2 is MMS. The attachments follow because
  // fields are written in number order.
  std::string inner = Bytes({0x12, 0x01, 'A', 0x70, 0x02});                          // source_seq, msg_type 14 = MMS
  // The tag value is 40 * 8 + 2 = 322, too large for one varint byte: 322 is 2 * 128 + 66, giving
  // 0xc2 (66 with the continuation bit) and 0x02. The attachment is 10 bytes long.
  inner += Bytes({0xc2, 0x02, static_cast<int>(attachment1.size())}) + attachment1;  // field 40
  inner += Bytes({0xc2, 0x02, static_cast<int>(attachment2.size())}) + attachment2;
  // The inner message is 5 + 13 + 14 = 32 bytes. Writing a length as one byte holds only below
  // 128, so a larger sample would need a two-byte length here.
  const std::string want = Bytes({0x12, static_cast<int>(inner.size())}) + inner;
  EXPECT_EQ(f.SerializeAsString(), want);

  kvel::v1::ClientFrame back;
  ASSERT_TRUE(back.ParseFromString(want));
  ASSERT_EQ(back.send().media_size(), 2);
  EXPECT_EQ(back.send().media(0).mtype(), "21");
  EXPECT_EQ(back.send().media(0).data(), std::string("\x00\xff", 2));
  EXPECT_EQ(back.send().media(1).mtype(), "23");
}

// A relay built from an older schema must not drop or alter what a newer peer sends, so unknown
// input has to come out again unchanged.
TEST(KvelProtoTest, UnknownFieldsAndEnumNumbersSurviveARoundTrip) {
  // A newer gateway's Ready with an extra field 99 (varint 7).
  std::string wire = Bytes({0x08, 0x05, 0x98, 0x06, 0x07});
  // The tag of field 99 is 99 * 8 = 792, or 6 * 128 + 24, which gives 0x98 0x06.
  kvel::v1::Ready ready;
  ASSERT_TRUE(ready.ParseFromString(wire));
  EXPECT_EQ(ready.server_time_unix(), 5);
  // Byte equality holds because the unknown field already stands last in the input; unknown fields
  // are written after the known ones.
  EXPECT_EQ(ready.SerializeAsString(), wire);

  // An unknown message type number is kept as its number.
  kvel::v1::CanonicalMessage m;
  // Known types run from 0 to 9. The enum is open, so 42 is stored in the field itself, and a
  // switch over msg_type() has to expect values without a name.
  ASSERT_TRUE(m.ParseFromString(Bytes({0x70, 42})));
  EXPECT_EQ(static_cast<int>(m.msg_type()), 42);
  EXPECT_EQ(m.SerializeAsString(), Bytes({0x70, 42}));
}

}  // namespace
