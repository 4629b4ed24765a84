// The option-line tokenizer.
#include "core/tokenize.h"

#include <cctype>

namespace kelmar {

namespace {

// Splits an option line with a state machine that looks at one character per pass: the state
// decides whether the character is kept, parm collects it, and a finished token is copied into the
// next slot of p. The terminating null counts as white space, so the last unquoted token is closed
// like the others. Errors go to fail, which returns 0, the same result as for a blank line.
bool is_space(int c) { return c == 0 || std::isspace(static_cast<unsigned char>(c)); }

}  // namespace

int split_option_line(const char* line, const char* p[], int n, const char* file, int line_num,
                      msg_flags msglevel, arena* a) {
  enum { INITIAL, UNQUOTED, QUOTED, SINGLE, DONE };
  const msg_flags level = msglevel & ~msg_option_error;
  const char* err = (msglevel & msg_virtual_only) ? "ERROR: " : "";
  int state = INITIAL;
  bool backslash = false;
  char parm[OPT_PARM_SIZE + 1];
  int parm_len = 0;
  int ret = 0;

  for (int i = 0; i < n; ++i) p[i] = nullptr;

  const char* c = line;
  for (;;) {
    const char in = *c;
    bool out = false;
    // The backslash itself is held back and only marks the next character as escaped. Within
    // single quotes it is ordinary text.
    if (!backslash && in == '\\' && state != SINGLE) {
      backslash = true;
    } else {
      if (state == INITIAL) {
        if (!is_space(in)) {
          // Tested only where a token would begin: "a #b" yields "a", while "a#b" stays one token.
          if (in == ';' || in == '#') break;   // a comment, even after a backslash
          if (!backslash && in == '"') {
            state = QUOTED;
          } else if (!backslash && in == '\'') {
            state = SINGLE;
          } else {
            out = true;
            state = UNQUOTED;
          }
        }
      } else if (state == UNQUOTED) {
        if (!backslash && is_space(in))
          state = DONE;
        else
          out = true;
      } else if (state == QUOTED) {
        // The null is not stored here, so a missing quote leaves the state at QUOTED for the check
        // after the loop.
        if (!backslash && in == '"')
          state = DONE;
        else if (in != 0)
          out = true;
      } else if (state == SINGLE) {
        if (in == '\'')
          state = DONE;
        else if (in != 0)
          out = true;
      }
      // The state, not the length, ends a token, so "" gives an empty one.
      if (state == DONE) {
        parm[parm_len] = '\0';
        p[ret++] = string_alloc(parm, a);
        parm_len = 0;
        state = INITIAL;
      }
      // For example, c:\tmp fails at the t.
      if (backslash && out && !(in == '\\' || in == '"' || is_space(in))) {
        msg(level,
            "%sOptions warning: Bad backslash ('\\') usage in %s:%d: remember that backslashes "
            "are treated as shell-escapes and if you need to pass backslash characters as part "
            "of a Windows filename, you should use double backslashes such as "
            "\"c:\\\\kelmar\\\\static.key\"",
            err, file, line_num);
        goto fail;
      }
      backslash = false;
    }
    if (out) {
      // 256 characters fit, and the 257th fails; the message shows the first 255.
      if (parm_len >= OPT_PARM_SIZE) {
        parm[OPT_PARM_SIZE - 1] = '\0';
        msg(level, "%sOptions error: Parameter at %s:%d is too long (%d chars max): %s", err, file,
            line_num, OPT_PARM_SIZE, parm);
        goto fail;
      }
      parm[parm_len++] = in;
    }
    // Once n slots are full the rest of the line is ignored: with n = 2, "a b c" returns 2.
    if (ret >= n || in == 0) break;
    ++c;
  }
  if (ret < n || state != INITIAL) {
    if (state == QUOTED) {
      msg(level, "%sOptions error: No closing quotation (\") in %s:%d", err, file, line_num);
      goto fail;
    }
    if (state == SINGLE) {
      msg(level, "%sOptions error: No closing single quotation (') in %s:%d", err, file, line_num);
      goto fail;
    }
    // Reached when a backslash ends an unquoted token, as the escaped null does not close it.
    if (state != INITIAL) {
      msg(level, "%sOptions error: Residual parse state (%d) in %s:%d", err, state, file,
          line_num);
      goto fail;
    }
  }
  return ret;

fail:
  for (int i = 0; i < n; ++i) p[i] = nullptr;
  return 0;
}

}  // namespace kelmar
