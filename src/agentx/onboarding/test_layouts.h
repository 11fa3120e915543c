// Realistic customer message tables used across the onboarding tests: the
// column lists as a catalog reports them and the distinct values a sample
// query would return.
#pragma once

#include <string>
#include <vector>

#include "agentx/onboarding/records.h"

namespace agentx::onboarding::testlayouts {

struct Layout {
  std::string db_type;
  std::string schema;
  std::string name;
  std::vector<ColumnInfo> columns;
  SampleMap samples;
};

// A modern queue table with clean names and transition status values.
inline Layout MsgQueue() {
  return {"mysql",
          "",
          "msg_queue",
          {{"id", "bigint", 0, false},
           {"status", "varchar", 10, false},
           {"msg_type", "varchar", 10, false},
           {"phone_no", "varchar", 20, false},
           {"callback", "varchar", 20, false},
           {"title", "varchar", 100, true},
           {"message", "text", 65535, false},
           {"result_code", "varchar", 10, true},
           {"reserve_time", "datetime", 0, true},
           {"sent_at", "datetime", 0, true},
           {"report_time", "datetime", 0, true},
           {"updated_at", "datetime", 0, true},
           {"store_code", "varchar", 20, true}},
          {{"status", {"READY", "PROC", "SENT", "DONE", "FAIL"}}, {"msg_type", {"SMS", "LMS", "MMS", "AT"}}}};
}

// The legacy layout: one status column with codes 1 to 4, a combined
// status_code column and one-letter type codes.
inline Layout LegacySmsqSend() {
  return {"mariadb",
          "",
          "SMSQ_SEND",
          {{"SEQNO", "int", 0, false},
           {"RSV1", "char", 1, true},
           {"MSG_TYPE", "char", 2, true},
           {"DEST_NO", "varchar", 20, false},
           {"CALL_BACK", "varchar", 20, false},
           {"MSG_CONTENTS", "varchar", 4000, true},
           {"STATUS_CODE", "varchar", 4, true},
           {"SENDREQ_TIME", "datetime", 0, true},
           {"MOBSEND_TIME", "datetime", 0, true},
           {"REPMSG_RECVTM", "datetime", 0, true}},
          {{"RSV1", {"1", "2", "3", "4"}}, {"MSG_TYPE", {"S", "L", "M"}}}};
}

// A Kakao send table on PostgreSQL with raw payload columns.
inline Layout KakaoSend() {
  return {
      "postgres",
      "public",
      "tb_kakao_send",
      {{"cmid", "bigint", 0, false},
       {"send_status", "character varying", 10, false},
       {"msg_type", "character varying", 4, false},
       {"recipient", "character varying", 20, false},
       {"sender_no", "character varying", 20, false},
       {"contents", "text", 0, false},
       {"sender_key", "character varying", 40, true},
       {"template_code", "character varying", 30, true},
       {"attachment_json", "text", 0, true},
       {"resend_type", "character varying", 4, true},
       {"resend_msg", "text", 0, true},
       {"request_time", "timestamp without time zone", 0, true},
       {"reg_date", "timestamp without time zone", 0, false}},
      {{"send_status", {"READY", "SENDING", "SENT", "SUCCESS", "FAILED"}}, {"msg_type", {"AT", "FT", "SMS", "LMS"}}}};
}

// An Oracle table whose phone column is a short number and whose caller
// column also looks like a key; nothing sampled.
inline Layout OracleNumbers() {
  return {"oracle",
          "APP",
          "TB_NOTICE_LOG",
          {{"LOG_NO", "VARCHAR2", 20, false},
           {"STATE", "NUMBER", 22, true},
           {"PHONE", "NUMBER", 8, true},
           {"CALLER_ID", "VARCHAR2", 20, true},
           {"MSG_TEXT", "VARCHAR2", 2000, true},
           {"CUST_NAME", "VARCHAR2", 50, true},
           {"BRANCH_CD", "VARCHAR2", 10, true}},
          {}};
}

// Korean column names: nothing maps.
inline Layout KoreanNames() {
  return {"mariadb",
          "",
          "문자발송",
          {{"번호", "int", 0, false},
           {"수신번호", "varchar", 20, false},
           {"내용", "text", 0, true},
           {"등록일시", "datetime", 0, true}},
          {}};
}

}  // namespace agentx::onboarding::testlayouts
