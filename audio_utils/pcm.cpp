// Decoding and resampling: to come.
