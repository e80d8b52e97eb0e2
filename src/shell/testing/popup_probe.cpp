// What test programs ask about a window's pop-ups: which are open, titled how, on what.

#include "popups.h"
#include "shell/testing.h"

namespace tarvish::shell {

void query_popups(std::string label, std::function<void(Result<std::vector<PopupState>>)> done) {
    dispatch([label = std::move(label), done = std::move(done)] {
        Window* window = find_window(label);
        if (window == nullptr) {
            done(fail("no window labelled `" + label + "`"));
            return;
        }
        std::vector<PopupState> out;
        for (auto& popup : popups_of(window->id)) {
            out.push_back({std::move(popup.label), std::move(popup.title), std::move(popup.uri),
                           popup.shown});
        }
        done(std::move(out));
    });
}

}  // namespace tarvish::shell
