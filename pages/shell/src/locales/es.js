// General texts (es); the window texts are added when the bundle loads.
export default {
  "common": {
    "about": "Acerca de «{{label}}»"
  },
  "shell": {
    "language": "Idioma"
  },
  "settings": {
    "section": {
      "about": "Acerca de Quillmar"
    },
    "about": {
      "basedOn": "Quillmar"
    }
  },
  "help": {
    "install-on-a-server": {
      "title": "Instalar Quillmar en un servidor",
      "summary": "Usa el instalador y las instrucciones de conexión que acompañan a esta versión de Quillmar Desktop. Esta versión no ofrece un servicio en la nube alojado ni un comando para instalar el servidor en un solo paso."
    }
  }
};
