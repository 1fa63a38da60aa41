// The source of the targets that only carry the shared precompiled headers.
