// The en-US catalogue: one area file per page or part of the interface.
import common from './common.json'
import login from './login.json'
import password from './password.json'
import initialization from './initialization.json'
import details from './details.json'
import general from './general.json'
import security from './security.json'
import settings from './settings.json'
import about from './about.json'
import developer from './developer.json'
import access from './access.json'
import forbidden from './forbidden.json'
import notfound from './notfound.json'
import notavailable from './notavailable.json'
import capabilities from './capabilities.json'

export default {
  common,
  login,
  password,
  initialization,
  details,
  general,
  security,
  settings,
  about,
  developer,
  access,
  forbidden,
  notfound,
  notavailable,
  capabilities,
}
