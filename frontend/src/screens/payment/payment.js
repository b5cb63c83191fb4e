// The payment dialog (the chunk `payment`): top-up, tariffs, trials and promo codes. It arrives
// with its own change; until then opening it does nothing.
export function openPayment() {}
