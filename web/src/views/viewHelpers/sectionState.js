// How a page section whose data comes from one call reads that call's
// failure: an endpoint this runtime does not offer (404, 501) makes the
// section "unavailable", which is a plain state and not an error to report;
// anything else is an error shown with its text.

export function sectionFailure(error) {
  const status = error?.response?.status
  if (status === 404 || status === 501) return 'unavailable'
  return 'error'
}
