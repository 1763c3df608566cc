/* kolmu: cross-fades two bitmap files into "kolmu.bmp".

   The library exports one function, kolmu. A host loads the library at run
   time, looks the function up by that name and calls it with a job text:

       char buffer[256] = "day.bmp night.bmp 25";
       kolmu(0, 0, buffer, 0, 0, 0);   // buffer now reads "OK: ."

   The job text is "FIRST SECOND PERCENT": two file names without white space
   (at most 99 bytes each) and a decimal percentage, the weight of SECOND.
   Values below 0 count as 0, above 100 as 100. Whatever follows is ignored.

   Arguments: six slots; only the third is used. It points to a writable,
   NUL-terminated buffer that holds the job on entry and the result text on
   return. The buffer must hold at least KOLMU_BUFFER_SIZE (131) bytes: the
   longest result quotes a 99-byte name. The library writes the result text
   and its terminator and nothing past them. A null buffer is left alone.

   Result: always 3. The outcome is the text alone: "OK: ." on success, or a
   line beginning "ERR: " (see README.md for the complete table).

   Output: "kolmu.bmp" in the folder that was current when the call began;
   relative input names are resolved there too, whatever the host does to
   its current directory meanwhile. It is written to a temporary file beside
   it and renamed over it in one step, so a failed or killed job leaves an
   existing "kolmu.bmp" as it was (not forced to disk: after a power loss it
   may be the old file or a new one not yet fully written). The new file
   keeps the old one's permission bits; a read-only "kolmu.bmp" is refused.
   Only where the folder refuses new files is "kolmu.bmp" written in place,
   and only then can a failed write damage it (see README.md).

   Memory: two windows of 256 KiB on the heap, whatever the files' length.

   Threads: calls may run at the same time from several threads. There is no
   shared state; jobs racing in one directory leave one complete output. A
   POSIX thread cancelled during a call finishes the job first; the
   cancellation takes effect at its next cancellation point.

   Calling convention: __stdcall on 32-bit Windows (the callee removes its 24
   bytes of arguments), exported undecorated as "kolmu"; the platform's C
   convention elsewhere.

   Windows: kolmu.dll is one file; it imports only KERNEL32.dll and
   msvcrt.dll. File names are used as the job text has them, in the host's
   ANSI code page. */
#ifndef KOLMU_H
#define KOLMU_H

#if defined(_WIN32)
#define KOLMU_CALL __stdcall
#define KOLMU_EXPORT __declspec(dllexport)
#else
#define KOLMU_CALL
#define KOLMU_EXPORT __attribute__((visibility("default")))
#endif

#define KOLMU_BUFFER_SIZE 131

#ifdef __cplusplus
extern "C" {
#endif

KOLMU_EXPORT int KOLMU_CALL kolmu(void* unused1, void* unused2, char* buffer,
                                  void* unused4, int unused5, int unused6);

/* The type a host gives the address it looks up under the name "kolmu". */
typedef int(KOLMU_CALL* kolmu_function)(void*, void*, char*, void*, int, int);

#ifdef __cplusplus
}
#endif

#endif /* KOLMU_H */
