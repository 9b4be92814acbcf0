/*
 * <util.h> for the macOS cross build only (cmake/macos-cross/toolchain.cmake):
 * the Darwin headers that build compiles against do not have it, and the
 * Mac's own header is what termrelay's pseudo-terminal calls must fit.
 *
 * The declarations and includes are those of Apple's Libc, include/util.h,
 * which has kept them unchanged from Libc-583 to Libc-1725. Note that
 * openpty and forkpty take the terminal attributes and the window size
 * through non-const pointers there.
 */
/* Kept as Apple writes it, include order and all. */
/* clang-format off */
#ifndef _UTIL_H_
#define _UTIL_H_

#include <sys/cdefs.h>
#include <sys/ttycom.h>
#include <sys/types.h>
#include <stdio.h>
#include <pwd.h>
#include <termios.h>

__BEGIN_DECLS
int login_tty(int);
int openpty(int *, int *, char *, struct termios *, struct winsize *);
pid_t forkpty(int *, char *, struct termios *, struct winsize *);
__END_DECLS

#endif /* !_UTIL_H_ */
