// Keeps the library non-empty until the song library exists.
