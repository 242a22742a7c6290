// SPDX-License-Identifier: MIT
// The credentials of --proxy-user: the password from the command line, the
// environment or a prompt on the terminal, turned into the Basic credentials
// of Proxy-Authorization. While the password is held the process leaves no
// core dump, and every copy of it that the client made is wiped once the
// credentials are built.
#include "client/http/body.h"
#include "client/http/credentials.h"
#include "client/records.h"
#include "client/report/report.h"
#include "client/net/wait.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>
#if CLIENT_HAVE_PR_SET_DUMPABLE
#include <sys/prctl.h>
#endif

namespace {

constexpr char PASSWORD_VARIABLE[] = "CLIENT_PROXY_PASSWORD";

// Overwrites length bytes of text in a way the compiler keeps.
void wipe(char *text, size_t length)
{
#if CLIENT_HAVE_EXPLICIT_BZERO
    explicit_bzero(text, length);
#else
    volatile char *bytes = text;
    for (size_t i = 0; i < length; i++)
        bytes[i] = '\0';
#endif
}

// No core file and no other process's view of the memory (ptrace, the
// files of /proc that need it) while a password is in it. Neither call can
// fail for a process that only lowers its own limits.
void keep_out_of_core_dumps()
{
#if CLIENT_HAVE_PR_SET_DUMPABLE
    prctl(PR_SET_DUMPABLE, 0);
#endif
    struct rlimit no_core {};
    setrlimit(RLIMIT_CORE, &no_core);
}

// Takes the password from CLIENT_PROXY_PASSWORD into password (cut where it
// does not fit: it fails as a wrong one would); false when it is not set.
// The value is overwritten where it stands, in the environment block that
// the process started with too, and the variable is taken out.
bool take_password_from_environment(TextBuffer &password, size_t *length)
{
    const char *value = getenv(PASSWORD_VARIABLE);
    if (value == nullptr)
        return false;
    *length = strnlen(value, password.size() - 1);
    memcpy(password.data(), value, *length);
    // Every entry of the name, not only the one getenv found: unsetenv
    // takes them all out.
    const size_t name_length = sizeof PASSWORD_VARIABLE - 1;
    for (char **entry = environ; *entry != nullptr; entry++)
        if (strncmp(*entry, PASSWORD_VARIABLE, name_length) == 0 && (*entry)[name_length] == '=')
            wipe(*entry + name_length + 1, strlen(*entry + name_length + 1));
    unsetenv(PASSWORD_VARIABLE);
    return true;
}

// The prompt while it is shown: the terminal, its settings as they were and
// as the prompt has them (echo off), the prompt's text and the action that
// catches the signals of PROMPT_SIGNALS. on_prompt_signal reads them; they
// are set before it is installed.
int prompt_tty = -1;
bool prompt_has_settings = false;
struct termios prompt_saved_settings {};
struct termios prompt_silent_settings {};
TextBuffer prompt_text{};
size_t prompt_length = 0;
struct sigaction prompt_action {};
// Set by a handler when the prompt is shown anew after a stop: what was
// read before it is dropped.
volatile std::sig_atomic_t prompt_shown_again = 0;

// The signals that end or stop a process from its terminal or from outside:
// each first gives the terminal its settings back.
constexpr int PROMPT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

// A write to the terminal from a handler: nothing can be done where it fails.
void write_to_prompt(const char *text, size_t length)
{
    ssize_t written = write(prompt_tty, text, length);
    (void)written;
}

// Ctrl-C ends the run as a refused command line does (status 1); the other
// signals end or stop the process as they would have, their default action
// raised again. A stopped process that is continued shows the prompt again,
// echo off again. Only signal-safe calls: tcsetattr, write, sigaction,
// sigprocmask, raise, _exit.
void on_prompt_signal(int signal_number)
{
    int saved_errno = errno;
    if (prompt_has_settings)
        tcsetattr(prompt_tty, TCSAFLUSH, &prompt_saved_settings); // nothing typed is left for the shell
    write_to_prompt("\n", 1);
    if (signal_number == SIGINT)
        _exit(failure_status(1));
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(signal_number, &default_action, nullptr);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    raise(signal_number); // ends the process, or stops it until SIGCONT
    // Continued after a stop (or never stopped: a process group without a
    // shell to continue it ignores SIGTSTP).
    sigprocmask(SIG_BLOCK, &just_this, nullptr);
    sigaction(signal_number, &prompt_action, nullptr);
    if (prompt_has_settings)
        tcsetattr(prompt_tty, TCSAFLUSH, &prompt_silent_settings);
    write_to_prompt(prompt_text.data(), prompt_length);
    prompt_shown_again = 1;
    errno = saved_errno;
}

// Installs on_prompt_signal for every signal of PROMPT_SIGNALS that is not
// ignored (a signal ignored when the client started stays so), keeping the
// actions it replaces in previous.
void catch_prompt_signals(struct sigaction (&previous)[std::size(PROMPT_SIGNALS)])
{
    prompt_action.sa_handler = on_prompt_signal;
    sigemptyset(&prompt_action.sa_mask);
    for (int signal_number : PROMPT_SIGNALS)
        sigaddset(&prompt_action.sa_mask, signal_number);
    for (size_t i = 0; i < std::size(PROMPT_SIGNALS); i++) {
        sigaction(PROMPT_SIGNALS[i], nullptr, &previous[i]);
        if (previous[i].sa_handler != SIG_IGN)
            sigaction(PROMPT_SIGNALS[i], &prompt_action, nullptr);
    }
}

enum class PromptAnswer {
    NO_TERMINAL,  // the process has no terminal to ask on
    ANSWERED,     // a password was typed
    NOTHING_TYPED // the input ended (^D), or its line (Enter alone), before anything was typed
};

// Reads the proxy password from the terminal with echo off; the keys that
// send signals stay on (see on_prompt_signal). A password that does not fit
// is cut: it fails as a wrong one would.
PromptAnswer read_password_from_terminal(const char *user, TextBuffer &password, size_t *length)
{
    int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0)
        return PromptAnswer::NO_TERMINAL;
    int written = snprintf(prompt_text.data(), prompt_text.size(), "Proxy password for %s: ", user);
    prompt_length = written > 0 && written < TEXT_BUF_SIZE ? static_cast<size_t>(written) : 0;
    prompt_tty = tty;
    prompt_has_settings = tcgetattr(tty, &prompt_saved_settings) == 0;
    prompt_silent_settings = prompt_saved_settings;
    prompt_silent_settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    prompt_shown_again = 0;

    sigset_t prompt_signals;
    sigemptyset(&prompt_signals);
    for (int signal_number : PROMPT_SIGNALS)
        sigaddset(&prompt_signals, signal_number);
    sigset_t saved_mask;
    sigprocmask(SIG_BLOCK, &prompt_signals, &saved_mask);
    struct sigaction previous[std::size(PROMPT_SIGNALS)];
    catch_prompt_signals(previous);
    if (prompt_has_settings)
        tcsetattr(tty, TCSAFLUSH, &prompt_silent_settings);
    write_fully(tty, prompt_text.data(), prompt_length);
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);

    *length = 0;
    char byte = 0;
    ssize_t count;
    while ((count = read(tty, &byte, 1)) != 0) {
        if (prompt_shown_again != 0) {
            prompt_shown_again = 0;
            *length = 0;
        }
        if (resume_after(count))
            continue;
        if (count < 0)
            break;
        if (byte == '\n')
            break;
        if (*length + 1 < password.size())
            password[(*length)++] = byte;
    }
    password[*length] = '\0';
    wipe(&byte, 1);

    // The settings go back, and the actions, with no signal in between
    // that could find the one without the other.
    sigprocmask(SIG_BLOCK, &prompt_signals, nullptr);
    if (prompt_has_settings)
        tcsetattr(tty, TCSAFLUSH, &prompt_saved_settings);
    write_fully(tty, "\n", 1);
    for (size_t i = 0; i < std::size(PROMPT_SIGNALS); i++)
        sigaction(PROMPT_SIGNALS[i], &previous[i], nullptr);
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
    prompt_tty = -1;
    close(tty);
    // Enter alone is no answer: an empty password is given as USER: or in
    // an empty CLIENT_PROXY_PASSWORD, never by a key pressed too soon.
    return *length > 0 ? PromptAnswer::ANSWERED : PromptAnswer::NOTHING_TYPED;
}

// The standard base64 of length bytes of data (RFC 4648, with padding);
// false when it does not fit out.
bool encode_base64(const char *data, size_t length, TextBuffer &out)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if ((length + 2) / 3 * 4 >= out.size())
        return false;
    size_t at = 0;
    for (size_t i = 0; i < length; i += 3) {
        unsigned group = static_cast<unsigned char>(data[i]) << 16;
        if (i + 1 < length)
            group |= static_cast<unsigned char>(data[i + 1]) << 8;
        if (i + 2 < length)
            group |= static_cast<unsigned char>(data[i + 2]);
        out[at++] = alphabet[(group >> 18) & 63];
        out[at++] = alphabet[(group >> 12) & 63];
        out[at++] = i + 1 < length ? alphabet[(group >> 6) & 63] : '=';
        out[at++] = i + 2 < length ? alphabet[group & 63] : '=';
    }
    out[at] = '\0';
    return true;
}

} // namespace

void set_proxy_user(char *text, const char *argv0, RunSettings &settings)
{
    keep_out_of_core_dumps();
    TextBuffer pair; // USER:PASSWORD
    char *colon = strchr(text, ':');
    size_t user_length = colon != nullptr ? static_cast<size_t>(colon - text) : strlen(text);
    if (user_length >= pair.size() - 1)
        fail("client: ERROR: proxy user is longer than %d characters\n", TEXT_BUF_SIZE - 2);
    memcpy(pair.data(), text, user_length);
    pair[user_length] = '\0';
    if (memchr(pair.data(), '\r', user_length) != nullptr || memchr(pair.data(), '\n', user_length) != nullptr)
        fail("client: ERROR: proxy user contains a line break\n");
    TextBuffer password;
    size_t password_length = 0;
    bool nothing_typed = false;
    if (colon != nullptr) {
        password_length = strlen(colon + 1);
        if (password_length >= password.size())
            password_length = password.size() - 1;
        memcpy(password.data(), colon + 1, password_length);
        wipe(colon, strlen(colon));
    } else if (!take_password_from_environment(password, &password_length)) {
        PromptAnswer answer = read_password_from_terminal(pair.data(), password, &password_length);
        if (answer == PromptAnswer::NO_TERMINAL)
            refuse(argv0, "--proxy-user: no password: CLIENT_PROXY_PASSWORD is not set, and no terminal to ask on");
        nothing_typed = answer == PromptAnswer::NOTHING_TYPED;
    }
    bool refused = memchr(password.data(), '\r', password_length) != nullptr ||
                   memchr(password.data(), '\n', password_length) != nullptr ||
                   memchr(password.data(), '\0', password_length) != nullptr;
    size_t pair_length = user_length + 1 + password_length;
    bool fits = !refused && !nothing_typed && pair_length < pair.size();
    if (fits) {
        pair[user_length] = ':';
        memcpy(pair.data() + user_length + 1, password.data(), password_length);
        fits = encode_base64(pair.data(), pair_length, settings.proxy_credentials);
    }
    wipe(password.data(), password.size());
    wipe(pair.data(), pair.size());
    if (nothing_typed)
        fail("client: ERROR: no proxy password was typed\n");
    if (refused)
        fail("client: ERROR: proxy password contains a line break or NUL\n");
    if (!fits)
        fail("client: ERROR: proxy credentials are longer than %d characters\n", TEXT_BUF_SIZE / 4 * 3 - 1);
}
