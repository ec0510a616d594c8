// Signature generator: to come.
