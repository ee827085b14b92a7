// The maker's logo, served from the public folder beside the bundles. It is
// bound at run time so that the bundler leaves the address as it is.
export const LOGO_URL = '/img/zk.svg'
