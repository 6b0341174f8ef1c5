// Keeps the library non-empty until the sound output exists.
