// The source of the target that only carries the shared precompiled header.
