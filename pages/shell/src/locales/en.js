// General texts (en); the window texts are added when the bundle loads.
export default {
  "common": {
    "about": "About “{{label}}”"
  },
  "shell": {
    "language": "Language"
  },
  "settings": {
    "section": {
      "about": "About Quillmar"
    },
    "about": {
      "basedOn": "Quillmar"
    }
  },
  "help": {
    "install-on-a-server": {
      "title": "Install Quillmar on a server",
      "summary": "Use the installer and the connection instructions that come with this version of Quillmar Desktop. This version offers no hosted cloud service and no one-step server install command."
    }
  }
};
