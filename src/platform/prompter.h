// Message boxes and questions for the administrator. The core asks through the current
// Prompter; headless it logs each prompt and answers as configured, so no unattended path
// ever waits for a person. The desktop window installs its own prompter at start.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kv {

enum class PromptKind { Info, Warning, Error, YesNo, OkCancel, ChooseFolder, ChooseDataFolder };

class Prompter {
public:
    virtual ~Prompter() = default;
    virtual void info(const std::string& text) = 0;
    virtual void warning(const std::string& text) = 0;
    virtual void error(const std::string& text) = 0;
    virtual bool askYesNo(const std::string& text) = 0;     // true for Yes
    virtual bool askOkCancel(const std::string& text) = 0;  // true for OK
    // A folder picked by the user under the prompt `title`; nothing when cancelled.
    virtual std::optional<std::string> chooseFolder(const std::string& title) = 0;
    // The first-start choice of the data folder; it cannot be cancelled and gives
    // `defaultFolder` unless the user picks another. Nothing once the session is ending:
    // no folder was chosen, and none may be taken for one.
    virtual std::optional<std::string> chooseDataFolder(const std::string& defaultFolder) = 0;
    // The session is ending and nobody will answer: prompts that are open close with their
    // cancelling answer, and later ones get it without being shown. Any thread.
    virtual void endSession() {}
};

// The prompter for runs without a desktop: each prompt goes to the log function (standard
// error by default) and questions get the configured answers.
class HeadlessPrompter : public Prompter {
public:
    struct Answers {
        bool yesNo = false;
        bool okCancel = false;
        std::optional<std::string> folder;    // chooseFolder's answer
        std::optional<std::string> dataFolder;  // chooseDataFolder's answer, else the default
    };
    using LogFunction = std::function<void(PromptKind, const std::string&)>;

    HeadlessPrompter();
    explicit HeadlessPrompter(Answers answers, LogFunction log = {});

    void info(const std::string& text) override;
    void warning(const std::string& text) override;
    void error(const std::string& text) override;
    bool askYesNo(const std::string& text) override;
    bool askOkCancel(const std::string& text) override;
    std::optional<std::string> chooseFolder(const std::string& title) override;
    std::optional<std::string> chooseDataFolder(const std::string& defaultFolder) override;

    // Every prompt so far, in order (tests look at them).
    struct Record {
        PromptKind kind;
        std::string text;
    };
    std::vector<Record> records() const;

private:
    void note(PromptKind kind, const std::string& text);
    Answers answers_;
    LogFunction log_;
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

// The process-wide prompter; a HeadlessPrompter until one is set. Setting nullptr restores it.
Prompter& prompter();
void setPrompter(std::shared_ptr<Prompter> p);

}  // namespace kv
