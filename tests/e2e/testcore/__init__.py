"""A stand-in Core for the end-to-end tests: TLS, the pairing endpoints, room for the session."""
