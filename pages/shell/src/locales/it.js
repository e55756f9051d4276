// General texts (it); the window texts are added when the bundle loads.
export default {
  "common": {
    "about": "Informazioni su “{{label}}”"
  },
  "shell": {
    "language": "Lingua"
  },
  "settings": {
    "section": {
      "about": "Informazioni su Quillmar"
    },
    "about": {
      "basedOn": "Quillmar"
    }
  }
};
