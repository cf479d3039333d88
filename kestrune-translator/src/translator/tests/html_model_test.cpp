// Markup around a real translation: the committed en-de model through the service.

#include "async_service.h"
#include "reference_models.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace valtren {
namespace kestrune {
namespace {

Response translate(AsyncService& service, const std::shared_ptr<TranslationModel>& model, const std::string& text,
                   bool html) {
  ResponseOptions options;
  options.HTML = html;
  std::promise<Response> answer;
  service.translate(model, std::string(text), [&](Response&& r) { answer.set_value(std::move(r)); }, options);
  return answer.get_future().get();
}

// The text of markup as a reader sees it, by a plain pattern (the content of "kbd" is not
// translated, so it goes too), cut into words at whitespace.
std::vector<std::string> wordsOf(const std::string& markup) {
  std::string text = std::regex_replace(markup, std::regex("<kbd>[^<]*</kbd>"), " ");
  text = std::regex_replace(text, std::regex("<[^>]*>"), "");
  std::istringstream in(text);
  std::vector<std::string> words;
  for(std::string w; in >> w;)
    words.push_back(w);
  return words;
}

// Every word of the translation comes back once, in order, and no inline element is emptied,
// whatever the model aligns.
TEST(HtmlModelTest, RestoredMarkupKeepsEveryWordAndFillsInlineElements) {
  auto model = testing::referenceModel("en-de", 1);
  AsyncService service({1, 0, "off"});
  const std::vector<std::pair<std::string, std::string>> inputs = {
      // markup, the same text without it
      {"Click <b>Save</b> to keep your changes.", "Click Save to keep your changes."},
      {"Press <kbd>S</kbd> to save.", "Press  to save."},
      {"Open the <a href=\"/f\">file menu</a> and choose <b>Print</b>.", "Open the file menu and choose Print."},
      {"The <i>new</i> window shows <b>all</b> messages.", "The new window shows all messages."},
  };
  const std::regex emptyInline("<(b|i|a|kbd)( [^>]*)?></\\1>");
  for(const auto& [markup, plain] : inputs) {
    Response marked = translate(service, model, markup, true);
    Response bare = translate(service, model, plain, false);
    ASSERT_TRUE(marked.ok()) << marked.error;
    ASSERT_TRUE(bare.ok()) << bare.error;
    EXPECT_EQ(wordsOf(marked.target.text()), wordsOf(bare.target.text())) << markup << " -> " << marked.target.text();
    EXPECT_FALSE(std::regex_search(marked.target.text(), emptyInline)) << markup << " -> " << marked.target.text();
    for(const char* name : {"<b>", "<i>", "<a ", "<kbd>"})
      EXPECT_EQ(markup.find(name) == std::string::npos, marked.target.text().find(name) == std::string::npos)
          << name << " in " << marked.target.text();
  }
}

}  // namespace
}  // namespace kestrune
}  // namespace valtren
