// A library of resources only: the form probe's settings and contact form
// in another language. Loaded as a data file; nothing here runs.
