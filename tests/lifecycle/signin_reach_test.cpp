/*
 * Checks how a failed request is turned into the text a user sees, without any server. The
 * classify functions look for a known code in an answer, reach_error builds the text from a
 * failure made by hand, and reach_message reworks such a text for display. The code in the text is
 * what links the last two steps.
 */
#include <gtest/gtest.h>

#include "lifecycle/signin.h"

namespace {

using core::Json;

TEST(SigninClassify, RefusalAndUnreachable) {
  struct Case {
    const char* name;
    long status;
    Json answer;
    bool refusal;      // CV-1007
    bool unreachable;  // CV-1002
  };
  // A code counts with status 403 or 4403, and when the whole text of detail, error or code equals
  // it. One member that does not match hides no other. The two results are independent, so an
  // answer with both codes sets both.
  const Case cases[] = {
      {"detail 1007", 403, {{"detail", "CV-1007"}}, true, false},
      {"error 1007", 403, {{"error", "CV-1007"}}, true, false},
      {"code 1007 with 4403", 4403, {{"code", "CV-1007"}}, true, false},
      {"detail names it, error does not", 403, {{"detail", "CV-1007"}, {"error", "other"}}, true, false},
      {"later member names it", 403, {{"detail", "x"}, {"code", "CV-1007"}}, true, false},
      {"1002", 403, {{"detail", "CV-1002"}}, false, true},
      {"both codes in different members", 403, {{"detail", "CV-1002"}, {"error", "CV-1007"}}, true, true},
      {"404 never", 404, {{"detail", "CV-1007"}}, false, false},
      {"401 never", 401, {{"detail", "CV-1002"}}, false, false},
      {"not an object", 403, Json::array({"CV-1007"}), false, false},
      {"null answer", 403, Json(), false, false},
      {"text inside a longer text", 403, {{"detail", "CV-1007: no"}}, false, false},
      {"number member", 403, {{"code", 1007}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signin::classify_refusal(c.status, c.answer), c.refusal);
    EXPECT_EQ(signin::classify_unreachable(c.status, c.answer), c.unreachable);
  }
}

TEST(SigninReach, ErrorTexts) {
  auto answered = [](long status, std::string body) {
    http::Failure f;
    f.answered = true;
    f.status = status;
    f.url = "https://corvane.test/v1/device/steps?wait=25";
    f.text = f.url + ": status code " + std::to_string(status);
    f.body = std::move(body);
    return f;
  };
  // Not marked as answered, so the text of the failure itself follows the prefix.
  http::Failure none;
  none.text = "Couldn't connect to server";
  EXPECT_EQ(signin::reach_error("proof key", none), "proof key: Couldn't connect to server");
  EXPECT_EQ(signin::reach_error("the server refused", answered(403, R"({"detail":"CV-1007"})")),
            "CV-1007: Can't reach Corvane right now");
  EXPECT_EQ(signin::reach_error("seal key", answered(403, R"({"code":"CV-1002"})")),
            "CV-1002: Can't reach Corvane right now");
  EXPECT_EQ(signin::reach_error("the server refused", answered(403, "<html>no</html>")),
            "the server refused: https://corvane.test/v1/device/steps?wait=25: status code 403");
  // The same body as in the first answered case, but status 500 does not let its code count, so
  // the plain text is used.
  EXPECT_EQ(signin::reach_error("the server refused", answered(500, R"({"detail":"CV-1007"})")),
            "the server refused: https://corvane.test/v1/device/steps?wait=25: status code 500");
}

TEST(SigninReach, Message) {
  // Whatever stands before the code is cut off. A text without a known code is kept whole and gets
  // the request to sign in again in front.
  EXPECT_EQ(signin::reach_message("poll: CV-1007: Can't reach Corvane right now"),
            "CV-1007: Can't reach Corvane right now");
  EXPECT_EQ(signin::reach_message("CV-1002: Can't reach Corvane right now"),
            "CV-1002: Can't reach Corvane right now");
  EXPECT_EQ(signin::reach_message("proof key: x: status code 401"), "sign in again: proof key: x: status code 401");
}

}  // namespace
