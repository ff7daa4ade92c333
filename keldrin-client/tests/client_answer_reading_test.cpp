// Reading the host's answers within their bounds, and turning error answers back into errors.

#include <gtest/gtest.h>

#include "fake_host.hpp"
#include "keldrin/client/host_client.hpp"
#include "manual_clock.hpp"

namespace keldrin::client {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;
using testing::Reply;
using testing::SeenRequest;

struct Outcome {
  std::optional<Answer> answer;
  std::optional<AppError> error;
};

Outcome call(HostClient& client, std::string_view method,
             std::optional<std::chrono::milliseconds> timeout = std::nullopt,
             std::string_view path = "/api/x") {
  try {
    return {client.send_with_retry(method, path, "", timeout), std::nullopt};
  } catch (const AppError& error) {
    return {std::nullopt, error};
  }
}

Reply raw(std::string text, bool hang = false) {
  Reply reply;
  reply.raw = std::move(text);
  reply.hang = hang;
  return reply;
}

TEST(ClientAnswerReading, NoHeadInTimeIsUnknownOutcomeForPostAndIoErrorForGet) {
  FakeHost host([](const SeenRequest&) { return raw("", true); });
  auto client = new_host_client(host.url(), "", host.fingerprint());
  const std::vector<std::pair<std::string, ErrorKind>> cases = {
      {"POST", ErrorKind::OutcomeUnknown},
      {"DELETE", ErrorKind::OutcomeUnknown},
      {"GET", ErrorKind::IoError},
      {"HEAD", ErrorKind::IoError}};
  for (const auto& [method, kind] : cases) {
    SCOPED_TRACE(method);
    const Outcome outcome = call(*client, method, 300ms);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->kind(), kind);
    EXPECT_EQ(outcome.error->message(), "host did not respond in time");
  }
  EXPECT_EQ(client->idle_connection_count(), 0u) << "a connection in doubt is never kept";
}

TEST(ClientAnswerReading, AnnouncedLengthAboveTheBoundIsRefusedUnread) {
  // The host announces its body and then sends none: only a refusal from the head alone can
  // end the call before the silence bound (shortened here so a fault fails, not hangs).
  const auto announce = [](std::uint64_t length) {
    return [length](const SeenRequest&) {
      return raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n", true);
    };
  };
  FakeHost over(announce(268'435'457));
  auto client = new_host_client(over.url(), "", over.fingerprint(), {.read_silence = 3s});
  const auto started = std::chrono::steady_clock::now();
  const Outcome outcome = call(*client, "GET");
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->kind(), ErrorKind::IoError);
  EXPECT_EQ(outcome.error->message(), "host response exceeds the size limit");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

  FakeHost at_bound(announce(268'435'456));
  auto reading =
      new_host_client(at_bound.url(), "", at_bound.fingerprint(), {.read_silence = 300ms});
  const Outcome read = call(*reading, "GET");
  ASSERT_TRUE(read.error);
  EXPECT_EQ(read.error->message(), "host stalled mid-response") << "that size is read";
}

TEST(ClientAnswerReading, BodyIsCountedWhileReadingWhateverItsFraming) {
  struct Case {
    const char* name;
    std::string response;
    std::optional<std::string> body;  // none: refused for its size
  };
  const std::string ten(10, 'x');
  const std::vector<Case> cases = {
      {"length at bound", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + ten, ten},
      {"chunked at bound",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nxxxxxx\r\n4\r\nxxxx\r\n0\r\n\r\n",
       ten},
      {"chunked over bound",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
       "chunked\r\n\r\n6\r\nxxxxxx\r\n5\r\nxxxxx\r\n0\r\n\r\n",
       std::nullopt},
      {"until close over bound", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + ten + "y",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host([&](const SeenRequest&) {
      Reply reply = raw(c.response);
      reply.close_after = true;
      return reply;
    });
    auto client = new_host_client(host.url(), "", host.fingerprint(),
                                  {.max_body_bytes = 10, .read_silence = 3s});
    // The update package: a path that skips the contract check, whose /version answer would
    // not fit this small bound.
    const Outcome outcome = call(*client, "GET", std::nullopt, "/update/kdu");
    if (c.body) {
      ASSERT_TRUE(outcome.answer) << outcome.error->message();
      EXPECT_EQ(outcome.answer->body, *c.body);
    } else {
      ASSERT_TRUE(outcome.error);
      EXPECT_EQ(outcome.error->message(), "host response exceeds the size limit");
    }
  }
}

TEST(ClientAnswerReading, SilenceMidBodyEndsTheRead) {
  FakeHost host([](const SeenRequest&) {
    return raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true);
  });
  auto client = new_host_client(host.url(), "", host.fingerprint(), {.read_silence = 300ms});
  const Outcome outcome = call(*client, "POST");
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->kind(), ErrorKind::IoError);
  EXPECT_EQ(outcome.error->message(), "host stalled mid-response");
}

TEST(ClientAnswerReading, ReadingPastTheTotalTimeEndsAtTheNextPiece) {
  keldrin::testing::ManualMonotonic clock;
  FakeHost host([&](const SeenRequest&) {
    Reply reply = raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\na", true);
    reply.later = {"b", "c"};
    // Exactly the total time is still allowed; a nanosecond more is not.
    reply.before_later = [&](std::size_t i) { clock.advance(i == 0 ? 3600s : 1ns); };
    return reply;
  });
  auto client = new_host_client(host.url(), "", host.fingerprint(),
                                {.read_silence = 3s, .clock = clock.clock()});
  const Outcome outcome = call(*client, "GET");
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->kind(), ErrorKind::IoError);
  EXPECT_EQ(outcome.error->message(), "host response exceeded the total time limit");
}

TEST(ClientAnswerReading, AnswersOfAnyStatusComeBackWithHeadersAndBody) {
  FakeHost host([](const SeenRequest&) {
    return testing::answer(503, R"({"type":"NotFound","message":"x"})", "X-Kd-Export: 3\r\n");
  });
  auto client = new_host_client(host.url(), "", host.fingerprint());
  const Answer answer = client->send_with_retry("POST", "/api/x", "");
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.header("x-kd-export"), "3");
  EXPECT_EQ(error_from_answer(answer.status, answer.body), AppError::not_found("x"));
  EXPECT_EQ(client->idle_connection_count(), 1u);
}

TEST(ClientErrorFromAnswer, ErrorRecordWinsOverStatusElseStatusIsReported) {
  struct Case {
    std::uint16_t status;
    std::string body;
    AppError expected;
  };
  const std::vector<Case> cases = {
      {500, R"({"message":"x","type":"NotFound"})", AppError::not_found("x")},
      {500, R"({"type":"NotFound","extra":1,"message":"x"})", AppError::not_found("x")},
      {401, R"({"type":"SessionExpired"})", AppError::session_expired()},
      {409, R"(["Conflict","taken"])", AppError::conflict("taken")},
      {404, R"({"type":"NotFound"})", AppError::io("host returned HTTP 404 Not Found")},
      {404, R"({"type":"not_found","message":"x"})",
       AppError::io("host returned HTTP 404 Not Found")},
      {409, R"(["Conflict"])", AppError::io("host returned HTTP 409 Conflict")},
      {502, "", AppError::io("host returned HTTP 502 Bad Gateway")},
      {599, "", AppError::io("host returned HTTP 599 <unknown status code>")},
      {500, R"({"type":"NotFound","message":"x"} trailing)",
       AppError::io("host returned HTTP 500 Internal Server Error")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const AppError error = error_from_answer(c.status, c.body);
    EXPECT_EQ(error.kind(), c.expected.kind());
    EXPECT_EQ(error.message(), c.expected.message());
  }
}

TEST(ClientErrorFromAnswer, ReasonPhrasesComeFromOurOwnTable) {
  const std::vector<std::pair<std::uint16_t, std::string>> cases = {
      {203, "Non Authoritative Information"},
      {413, "Payload Too Large"},
      {422, "Unprocessable Entity"},
      {418, "I'm a teapot"},
      {200, "OK"},
      {599, "<unknown status code>"},
      {0, "<unknown status code>"},
      {306, "<unknown status code>"},
  };
  for (const auto& [status, phrase] : cases) {
    SCOPED_TRACE(status);
    EXPECT_EQ(http_reason_phrase(status), phrase);
  }
}

TEST(ClientTransportErrors, UnreachablePrefixGoesOnTransportFailuresOnce) {
  const AppError late =
      map_unreachable_error(AppError::outcome_unknown("host did not respond in time"));
  EXPECT_EQ(late,
            AppError::io("the clinic host could not be reached: host did not respond in time"));
  EXPECT_EQ(map_unreachable_error(late), late);
  EXPECT_EQ(map_unreachable_error(AppError::not_found("x")), AppError::not_found("x"));
  EXPECT_EQ(map_unreachable_error(AppError::session_expired()), AppError::session_expired());
}

TEST(ClientTransportErrors, UploadExchangePrefixGoesOnEveryTime) {
  const AppError once = upload_exchange_error(AppError::outcome_unknown("request failed: eof"));
  EXPECT_EQ(once, AppError::io("the upload wire exchange failed: request failed: eof"));
  EXPECT_EQ(upload_exchange_error(once),
            AppError::io("the upload wire exchange failed: the upload wire exchange failed: "
                         "request failed: eof"));
  EXPECT_EQ(upload_exchange_error(AppError::conflict("c")), AppError::conflict("c"));
}

TEST(ClientTransportErrors, FinalUploadErrorsAreThoseRetryingCannotMend) {
  const std::vector<std::pair<AppError, bool>> cases = {
      {AppError::authentication("a"), true},
      {AppError::mfa_required("m"), true},
      {AppError::authorization("z"), true},
      {AppError::contract_mismatch("c"), true},
      {AppError::session_expired(), true},
      {AppError::validation("the host has not enough free space for it"), true},
      {AppError::validation("bad name"), false},
      {AppError::io("the transfer was cancelled"), true},
      {AppError::io("the transfer was cancelled."), false},
      {AppError::io("the upload wire exchange failed: x"), true},
      {AppError::io("host stalled mid-response"), false},
      {AppError::outcome_unknown("the upload wire exchange failed: x"), false},
      {AppError::not_found("n"), false},
      {AppError::execution_blocked(), false},
  };
  for (const auto& [error, final] : cases) {
    SCOPED_TRACE(error.diagnostic());
    EXPECT_EQ(is_final_upload_error(error), final);
  }
}

}  // namespace
}  // namespace keldrin::client
