// What the live regions say for a message element of a page: its text,
// and whether it is urgent (an error). Nothing for an empty message.
export function announcement(element) {
  const text = String(element?.textContent ?? '')
    .replace(/\s+/g, ' ')
    .trim()
  if (!text) return null
  return { text, urgent: element.classList?.contains('error') === true }
}
